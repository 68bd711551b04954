#pragma once
// The store client's view of a Redis Cluster: which master serves each hash slot, and a
// pool of pipelined connections to each master.
//
// The slot map is read with CLUSTER SLOTS from any node that answers (the known masters
// first, then the seeds): on the first command, after a MOVED reply (the slot it names
// is pointed at the new owner at once, the rest follows from a fresh read), and when a
// master cannot be reached (a failover: a replica takes over its slots once the cluster
// has noticed, and the next read of the map finds it). An ASK reply sends that one
// command, after ASKING, to the node importing the slot, and leaves the map alone.
//
// What a failure costs: a master that is down fails the commands of its own slots only.
// A command that never reached a master (it could not be connected, or answered MOVED,
// ASK, TRYAGAIN or CLUSTERDOWN) is sent again, to the owner the map then names, until
// the command time-out; one whose reply was lost is not (it may have run) and fails.
// Every command, with its redirections and retries, is bounded by the command time-out.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/address.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class ConnectionPool;

class ClusterNodes : public std::enable_shared_from_this<ClusterNodes> {
 public:
  // Least time between two reads of the slot map: a burst of MOVED replies or of
  // failing connections reads it once.
  static constexpr std::chrono::milliseconds kRefreshGap{100};
  // Pause before sending again a command that could not reach its master.
  static constexpr std::chrono::milliseconds kRetryPause{50};
  // Redirections one command follows at most (a slot moving back and forth).
  static constexpr int kMaxRedirects = 16;

  // `settings->seeds` must not be empty. Makes no connection.
  ClusterNodes(boost::asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings);
  ~ClusterNodes();
  ClusterNodes(const ClusterNodes&) = delete;
  ClusterNodes& operator=(const ClusterNodes&) = delete;

  // One command, sent to the master of its key's slot (see commandSlot); a command
  // without keys goes to the master of slot 0. Errors as StoreClient::command.
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> args);

  // One command to the node at `node`, whatever its slots (SCAN over each master).
  boost::asio::awaitable<Result<Reply>> commandOn(const StoreAddress& node,
                                                  std::vector<std::string> args);

  // StoreClient::awaitReplicas for every master the map names (read first when none was
  // read yet): the marker of one of its slots and WAIT, on a connection of the master kept
  // for that. A master the map names wrongly answers the marker with MOVED: that fails (and
  // the map is corrected), as the writes to be covered may have gone to the old master.
  boost::asio::awaitable<Status> awaitReplicas(std::int64_t replicas,
                                               std::chrono::milliseconds waitTime);

  // The masters that serve at least one slot, as the map last read says, in slot order
  // (reads the map first when none was read yet).
  boost::asio::awaitable<Result<std::vector<StoreAddress>>> masters();

  // The master of `slot` as the map last read says; std::nullopt while unknown.
  std::optional<StoreAddress> ownerOf(std::uint16_t slot);

  // Takes note of an error reply to a command sent to a master: a MOVED points its slot
  // at the node it names at once (and the map is read again in the background). True
  // when it was a MOVED. For those who talk to masters on connections of their own (the
  // subscriber hub).
  bool redirected(const Reply& errorReply);

  // Reads the slot map again now, unless it was read less than kRefreshGap ago or a
  // read is under way. Fails when no node answered.
  boost::asio::awaitable<Status> refresh();

  // Closes every connection; waiting and later commands fail. Thread-safe.
  void close();

 private:
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

  boost::asio::awaitable<Result<Reply>> route(std::vector<std::string> args);
  boost::asio::awaitable<Status> readSlots();
  NodePtr owner(std::uint16_t slot);
  NodePtr node(const StoreAddress& address);  // the node at address, made on first use
  void refreshLater();                        // a refresh in the background

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const StoreSettings> settings_;

  std::mutex mu_;                                   // guards everything below
  std::unordered_map<std::string, NodePtr> nodes_;  // by StoreAddress::text()
  std::vector<NodePtr> slots_;                      // kClusterSlots entries; null: unknown
  bool closed_ = false;
  bool refreshing_ = false;
  std::chrono::steady_clock::time_point lastRefresh_{};
};

}  // namespace vevuzezu::server
