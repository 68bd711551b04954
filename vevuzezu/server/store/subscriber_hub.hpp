#pragma once
// The process's subscriptions: a few publish/subscribe connections to the store, shared
// by every request that waits for a message. Each channel lives on one of them, subscribed
// while at least one request waits on it. A waiting request thus costs a few hundred bytes
// on the hub and no connection of its own, and the store sees a fixed number of
// subscribers however many requests wait.
//
// One server: `connections` shards (HubShard), a channel on the one its name hashes to,
// with SUBSCRIBE. A Redis Cluster: sharded publish/subscribe (SSUBSCRIBE), each channel on
// the master that serves its slot, one connection per such master (ClusterHub); messages
// must then be published with SPUBLISH (StoreClient::publishCommand).
//
//   auto joined = co_await hub.join({"msgch:a", "msgch:b"}, deadline);
//   if (!joined) ...;                    // the store did not confirm in time, or cancelled
//   // every message published on the channels from here on wakes the membership
//   auto woken = co_await joined->next(deadline);
//
// A membership leaves its channels when it is destroyed; the last one to leave a channel
// unsubscribes it. See HubShard and ClusterHub for what happens when a connection breaks
// or a slot moves.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/hub_waiter.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class ClusterNodes;
class HubChannels;

class HubMembership {
 public:
  HubMembership(HubMembership&&) noexcept = default;
  HubMembership& operator=(HubMembership&&) = delete;
  ~HubMembership();

  // The next wake-up of the request (see HubWake), std::nullopt at `deadline`. The
  // awaiting coroutine's terminal cancellation ends the wait with an error of code
  // ErrorCode::cancelled.
  boost::asio::awaitable<Result<std::optional<HubWake>>> next(
      std::chrono::steady_clock::time_point deadline) {
    return waiter_->next(deadline);
  }

 private:
  friend class SubscriberHub;
  HubMembership(std::shared_ptr<HubWaiter> waiter,
                std::vector<std::pair<std::shared_ptr<HubChannels>, std::string>> channels)
      : waiter_(std::move(waiter)), channels_(std::move(channels)) {}
  std::shared_ptr<HubWaiter> waiter_;
  std::vector<std::pair<std::shared_ptr<HubChannels>, std::string>> channels_;
};

class SubscriberHub {
 public:
  // One server (`cluster` null): `connections` shards (at least one), each opened on
  // first use on `ex`. A cluster: the ClusterHub over `cluster`'s slot map.
  SubscriberHub(boost::asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings,
                std::size_t connections, std::shared_ptr<ClusterNodes> cluster = nullptr);
  ~SubscriberHub();  // close()
  SubscriberHub(const SubscriberHub&) = delete;
  SubscriberHub& operator=(const SubscriberHub&) = delete;

  // Joins `channels` (repeats count once) and waits until the store has confirmed each
  // of them, bounded by the store's command time-out. Errors: ErrorCode::unavailable
  // when the confirmations did not come in time (the store is down or slow),
  // ErrorCode::cancelled on the awaiting coroutine's terminal cancellation. The awaiting
  // coroutine must run on a strand or a one-thread io_context, and await the
  // membership's next() from there too.
  boost::asio::awaitable<Result<HubMembership>> join(std::vector<std::string> channels);

  // Wakes every membership with HubWake::stopping (server shutdown). Thread-safe.
  void wakeAll(HubWake why);
  // Closes the connections and wakes every membership with HubWake::stopping; joins
  // made afterwards are woken so at once. Thread-safe, idempotent.
  void close();

  // Channels subscribed and memberships waiting on them, summed over the connections.
  boost::asio::awaitable<std::pair<std::size_t, std::size_t>> counts();

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const StoreSettings> settings_;
  std::vector<std::shared_ptr<HubChannels>> shards_;
};

}  // namespace vevuzezu::server
