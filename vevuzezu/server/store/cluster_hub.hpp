#pragma once
// The subscriber hub's channels in a Redis Cluster, with sharded publish/subscribe: a
// channel is subscribed with SSUBSCRIBE on the master that serves its slot (the CRC16
// slot of its name, hash tags applying), and hears what is published there with SPUBLISH.
// A publish thus costs the node that owns the channel only, where a plain PUBLISH is
// forwarded to every node of the cluster.
//
// The hub holds one connection per master that serves at least one subscribed channel,
// opened when its first channel comes and closed when its last one leaves. Every
// connection runs on the hub's one strand: a message costs a parse and a hand-over to the
// waiters' executors there, so one strand is enough for a process's waits.
//
// Commands of a connection are matched with their replies by order: each SSUBSCRIBE or
// SUNSUBSCRIBE (one channel each, since the channels of one sharded command must share a
// slot) is followed by a PING carrying a number, whose answer closes it. An error reply
// before that answer is the command's own.
//
// A channel follows its slot. When its master answers SSUBSCRIBE with an error (MOVED:
// the slot is pointed at the node it names; CLUSTERDOWN, TRYAGAIN...), drops the
// subscription because the slot moved away (the unsolicited "sunsubscribe" of a master
// that gives up a slot), or cannot be reached (the connection broke: a failover, a
// restart), the channel waits for a new owner: the slot map is read again and the
// channel subscribed on the master it names, with back-off (kFirstRetry doubling to
// kLastRetry, back to the start after a subscription succeeds) while that fails. Once a
// channel that was live is subscribed again, its waiters are woken with
// HubWake::resubscribed: what was published meanwhile went to a node that no longer
// told the hub, so they must look at the store again. A waiter that joined meanwhile is
// confirmed then, as on one server; a join that cannot be confirmed within the command
// time-out fails (SubscriberHub::join).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vevuzezu/server/store/address.hpp"
#include "vevuzezu/server/store/hub_channels.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/store_link.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class ClusterNodes;

class ClusterHub : public HubChannelsOn<ClusterHub> {
 public:
  static constexpr std::chrono::milliseconds kFirstRetry{50};
  static constexpr std::chrono::milliseconds kLastRetry{2000};

  ClusterHub(boost::asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings,
             std::shared_ptr<ClusterNodes> nodes);

  void close() override;

 private:
  friend class HubChannelsOn<ClusterHub>;
  enum class State {
    pending,        // waits for an owner (see resettle)
    subscribing,    // SSUBSCRIBE sent, not yet closed by its PING's answer
    live,           // subscribed on its master
    unsubscribing,  // SUNSUBSCRIBE sent, likewise
  };
  enum class Op { subscribe, unsubscribe };
  struct Link;
  struct Channel : ChannelWaiters {
    std::uint16_t slot = 0;
    State state = State::pending;
    std::shared_ptr<Link> link;  // subscribing, live, unsubscribing: the master's connection
    bool dropped = false;        // the master dropped it while the SSUBSCRIBE was open
  };
  struct Sent {
    std::uint64_t tag = 0;  // the number of the PING that closes it
    Op op = Op::subscribe;
    std::string channel;
    std::optional<Reply> error;  // the error reply it got, if any
  };
  // One master's connection, opened once: when it is lost, its channels go to a new
  // one. Touched on strand_ only.
  struct Link : std::enable_shared_from_this<Link> {
    StoreAddress address;
    std::optional<StoreLink> conn;
    bool dead = false;      // closed: what still comes from it is ignored
    std::deque<Sent> sent;  // in the order written
    std::size_t channels = 0;
  };
  using LinkPtr = std::shared_ptr<Link>;

  using Channels = std::unordered_map<std::string, Channel>;
  static bool live(const Channel& ch) { return ch.state == State::live; }
  void joined(Channels::iterator it, bool fresh);
  void emptied(Channels::iterator it);
  static bool subscribed(const Channel& ch) {
    return ch.state == State::subscribing || ch.state == State::live;
  }
  boost::asio::awaitable<void> openLink(LinkPtr link);
  boost::asio::awaitable<void> resettle();

  // What keeps the hub and `link` alive while the link's coroutines run.
  std::shared_ptr<void> keep(const LinkPtr& link);
  void place(const std::string& name, Channel& ch);
  void send(const LinkPtr& link, Op op, const std::string& name);
  void onReply(const LinkPtr& link, const Reply& r);
  void finish(const LinkPtr& link, std::uint64_t tag);
  void finished(const LinkPtr& link, Sent s);
  void goLive(Channel& ch);
  void leaveLink(Channel& ch);
  void toPending(std::string name, Channel& ch);
  void linkLost(const LinkPtr& link);
  void closeLink(const LinkPtr& link);
  void startResettle();

  boost::asio::any_io_executor strand_;
  std::shared_ptr<const StoreSettings> settings_;
  std::shared_ptr<ClusterNodes> nodes_;
  // Everything below is touched on strand_ only.
  Channels channels_;
  std::unordered_map<std::string, LinkPtr> links_;  // by StoreAddress::text()
  std::vector<std::string> pending_;                // channels that wait for an owner
  std::uint64_t lastTag_ = 0;
  bool closed_ = false;
  bool resettling_ = false;
  std::chrono::milliseconds backoff_{kFirstRetry};
  std::chrono::steady_clock::time_point nextRound_{};
  boost::asio::steady_timer pause_;  // resettle() waits on it between rounds
};

}  // namespace vevuzezu::server
