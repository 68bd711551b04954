#pragma once
// The store client: a fixed pool of pipelined connections for ordinary commands, and the
// subscriber hub for requests that wait for a message. The router owns one for the life
// of the process.
//
// Obligations of the caller:
// - Make it with create() before serving; creating it does not contact the store, so
//   the first command is the first contact (and reports a store that is down).
// - Await its operations from coroutines on the io_context given at creation, from any
//   of the threads running it; no thread blocks while a command waits.
// - Keep the io_context running while commands or hub memberships are in flight, and
//   destroy the client before the io_context.
//
// Costs: a command is one round trip on a shared connection; concurrent commands share
// connections through pipelining. In a cluster (see ClusterNodes) a command goes to the
// master of its key's slot, each master having a pool of its own; a command's keys must
// then share a slot. The hub's memberships hold no socket of their own (its few
// connections are opened on first use).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/store_options.hpp"
#include "vevuzezu/server/store/subscriber_hub.hpp"

namespace vevuzezu::server {

class ClusterNodes;
class ConnectionPool;

class StoreClient {
 public:
  // Fails only on a malformed address or TLS files that cannot be used. Makes no
  // connection.
  static Result<std::unique_ptr<StoreClient>> create(boost::asio::any_io_executor ex,
                                                     StoreOptions options);
  ~StoreClient();  // close()
  // Closes every pooled connection and the hub's; waiting commands fail, waiting
  // memberships wake with HubWake::stopping, later commands fail. Thread-safe.
  void close();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // One command, arguments in the order sent, each byte for byte:
  //   std::vector<std::string> args{"ZADD", "msg:" + key, "1700000000", member};
  //   auto reply = co_await client.command(std::move(args));
  // Returns the reply (the nil reply for a missing key is a value, not an error), or an
  // error of code ErrorCode::unavailable: the store's error reply with its own text, a
  // connection failure, or the command time-out. A broken connection is reopened by the next
  // command that uses it. Not for SUBSCRIBE or blocking commands (BLPOP...): use hub().
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> args);

  // The same with the arguments listed directly:
  //   auto reply = co_await client.command("GET", "msg:" + key);
  // Use this form (or a vector built beforehand) inside coroutines: GCC 12 rejects a
  // braced list of string literals within a co_await expression ("array used as
  // initializer").
  template <typename... Args>
  requires(sizeof...(Args) > 0 &&
           (std::is_constructible_v<std::string, Args&&> &&
            ...)) boost::asio::awaitable<Result<Reply>> command(Args&&... args) {
    return command(std::vector<std::string>{std::string(std::forward<Args>(args))...});
  }

  // Several commands in one round trip, each as command() would send it: on one server
  // written back to back on one connection (a pipeline), so the store runs them in this
  // order with nothing of this client's between them, and their replies come together; in a
  // cluster one after another, each to the master of its slot. One result per command, in
  // order, with the errors command() gives (a connection failure fails each).
  boost::asio::awaitable<std::vector<Result<Reply>>> pipeline(
      std::vector<std::vector<std::string>> commands);

  // Waits until at least `replicas` replicas of the store (in a cluster: of every master)
  // hold every write made to it before the call, this request's own included, whichever
  // connection carried them. Bounded by the command time-out (WAIT gets most of it, see
  // replicaWaitTime). Fails with ErrorCode::unavailable when fewer confirmed in time or the
  // store could not be asked; the writes may then be anywhere between the master and all its
  // replicas, so nothing may be promised about them. `replicas` must be above 0.
  //
  // Costs per call: one marker write and one WAIT on each master, back to back on a
  // connection reserved for it (see replica_wait.hpp), about one round trip from the master
  // to its slowest needed replica; masters are asked one after another.
  boost::asio::awaitable<Status> awaitReplicas(std::int64_t replicas);

  // Set when the store is a Redis Cluster (StoreOptions::clusterSeeds).
  bool cluster() const noexcept { return cluster_ != nullptr; }

  // The command that announces a message to the hub's subscribers (channel, message):
  // PUBLISH on one server. In a cluster SPUBLISH, which command() sends to the master of
  // the channel's slot, the only node where the hub listens to that channel; a plain
  // PUBLISH would reach no hub there. A script cannot SPUBLISH on a channel outside the
  // slot of its keys: publish after it.
  std::string_view publishCommand() const noexcept {
    return cluster() ? std::string_view("SPUBLISH") : std::string_view("PUBLISH");
  }

  // The servers that hold keys: the one server, or the cluster's masters (read from the
  // cluster when not yet known). For commands that must see every key (SCAN).
  boost::asio::awaitable<Result<std::vector<StoreAddress>>> servers();
  // One command to one of servers(); errors as command().
  boost::asio::awaitable<Result<Reply>> commandOn(const StoreAddress& server,
                                                  std::vector<std::string> args);

  // The shared subscriptions of waiting requests: no connection of their own.
  SubscriberHub& hub() noexcept { return *hub_; }

  const StoreOptions& options() const noexcept { return settings_->options; }

 private:
  StoreClient(boost::asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const StoreSettings> settings_;
  std::unique_ptr<ConnectionPool> pool_;   // one server
  std::unique_ptr<ConnectionPool> waits_;  // one server: for awaitReplicas only
  std::shared_ptr<ClusterNodes> cluster_;  // a cluster
  std::unique_ptr<SubscriberHub> hub_;
};

}  // namespace vevuzezu::server
