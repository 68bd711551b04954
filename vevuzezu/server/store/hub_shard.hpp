#pragma once
// One publish/subscribe connection of the subscriber hub and the channels it carries.
//
// A channel is subscribed while at least one waiter is on it: the first waiter sends
// SUBSCRIBE, the last one to leave sends UNSUBSCRIBE. Commands asked for while a write is
// under way go out together in the next write, consecutive ones of a kind merged into
// one command. A waiter counts a channel as confirmed once the store has confirmed the
// latest SUBSCRIBE of it and no UNSUBSCRIBE followed; from then on every message
// published there reaches it.
//
// The connection is opened on first use. When it breaks, it is opened again with
// back-off (kFirstRetry doubling to kLastRetry), every channel that still has waiters is
// subscribed again, and once the store confirms a channel its waiters are woken with
// HubWake::resubscribed: what was published while the connection was down was missed.
//
// One server only: a Redis Cluster's channels are held by the ClusterHub.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vevuzezu/server/store/hub_channels.hpp"
#include "vevuzezu/server/store/hub_waiter.hpp"
#include "vevuzezu/server/store/store_link.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class HubShard : public HubChannelsOn<HubShard> {
 public:
  static constexpr std::chrono::milliseconds kFirstRetry{50};
  static constexpr std::chrono::milliseconds kLastRetry{2000};

  HubShard(boost::asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings);

  // See HubChannels; each is carried out on the shard's strand.
  void close() override;

 private:
  friend class HubChannelsOn<HubShard>;
  enum class Sent { none, subscribe, unsubscribe };
  struct Channel : ChannelWaiters {
    Sent last = Sent::none;
    int subscribing = 0;    // SUBSCRIBEs sent and not yet confirmed
    int unsubscribing = 0;  // UNSUBSCRIBEs likewise
    bool live = false;
  };

  using Channels = std::unordered_map<std::string, Channel>;
  static bool live(const Channel& ch) { return ch.live; }
  static bool subscribed(const Channel& ch) { return ch.last == Sent::subscribe; }
  void joined(Channels::iterator it, bool fresh);
  void emptied(Channels::iterator it);
  boost::asio::awaitable<void> run();
  void resubscribe();
  void onReply(const Reply& r);
  void send(Sent kind, const std::string& channel);
  void flushTail(std::string& out);
  void onConfirm(Sent kind, const std::string& channel);
  void onMessage(const std::string& channel);
  void lost();
  void forgetIfIdle(const std::string& channel);

  boost::asio::any_io_executor strand_;
  std::shared_ptr<const StoreSettings> settings_;
  // Everything below is touched on strand_ only.
  Channels channels_;
  StoreLink link_;
  bool running_ = false;
  bool closed_ = false;
  Sent tailKind_ = Sent::none;
  std::vector<std::string> tail_;   // channels of the last command, not yet formatted
  boost::asio::steady_timer down_;  // run() waits on it for the connection to end, and
                                    // between attempts
};

}  // namespace vevuzezu::server
