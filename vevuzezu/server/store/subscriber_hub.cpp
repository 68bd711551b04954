/*
 * Spreads waiting requests over a fixed set of shards and gives each request a membership that
 * undoes its joins when destroyed. join() makes one waiter, registers it under each channel with
 * that channel's shard, then waits for the store's confirmations. The list of shards is filled in
 * the constructor and not changed afterwards, so the other methods walk it without a lock.
 */
#include "vevuzezu/server/store/subscriber_hub.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/cluster_hub.hpp"
#include "vevuzezu/server/store/hub_shard.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// A moved-from membership has an empty channel list, so only the final owner leaves the channels.
HubMembership::~HubMembership() {
  for (auto& [shard, channel] : channels_) shard->remove(std::move(channel), waiter_);
}

SubscriberHub::SubscriberHub(asio::any_io_executor ex,
                             std::shared_ptr<const StoreSettings> settings, std::size_t connections,
                             std::shared_ptr<ClusterNodes> cluster)
    : ex_(std::move(ex)), settings_(std::move(settings)) {
  // With a single shard the index in join() is hash % 1, always 0; the number of connections plays
  // no part.
  if (cluster) {
    shards_.push_back(std::make_shared<ClusterHub>(ex_, settings_, std::move(cluster)));
    return;
  }
  connections = std::max<std::size_t>(connections, 1);
  shards_.reserve(connections);
  for (std::size_t i = 0; i < connections; ++i) {
    shards_.push_back(std::make_shared<HubShard>(ex_, settings_));
  }
}

SubscriberHub::~SubscriberHub() { close(); }

asio::awaitable<Result<HubMembership>> SubscriberHub::join(std::vector<std::string> channels) {
  // The waiter is told how many channels to expect, so repeats must go first: {"b", "a", "b"}
  // becomes {"a", "b"} and a count of 2.
  std::sort(channels.begin(), channels.end());
  channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
  if (channels.empty()) co_return Error("waiting needs at least one channel");

  auto waiter = std::make_shared<HubWaiter>(co_await asio::this_coro::executor, channels.size());
  std::vector<std::pair<std::shared_ptr<HubChannels>, std::string>> joined;
  joined.reserve(channels.size());
  for (auto& channel : channels) {
    std::shared_ptr<HubChannels> shard =
        shards_[std::hash<std::string>{}(channel) % shards_.size()];
    shard->add(channel, waiter);
    joined.emplace_back(std::move(shard), std::move(channel));
  }
  HubMembership membership(waiter, std::move(joined));  // leaves on every way out

  const auto timeout = settings_->options.commandTimeout;
  // One deadline covers all the channels together, not one for each.
  auto confirmed = co_await waiter->confirmations(std::chrono::steady_clock::now() + timeout);
  if (!confirmed) co_return std::move(confirmed).error();
  if (!*confirmed) {
    co_return Error(ErrorCode::unavailable,
                    "waiting for the subscription confirmations timed out after " +
                        std::to_string(timeout.count()) + " ms");
  }
  co_return std::move(membership);
}

void SubscriberHub::wakeAll(HubWake why) {
  for (auto& s : shards_) s->wakeAll(why);
}

void SubscriberHub::close() {
  for (auto& s : shards_) s->close();
}

asio::awaitable<std::pair<std::size_t, std::size_t>> SubscriberHub::counts() {
  std::pair<std::size_t, std::size_t> sum{0, 0};
  // The shards are asked in turn, so the sums may mix slightly different moments.
  for (auto& s : shards_) {
    const auto [channels, waiters] = co_await s->counts();
    sum.first += channels;
    sum.second += waiters;
  }
  co_return sum;
}

}  // namespace vevuzezu::server
