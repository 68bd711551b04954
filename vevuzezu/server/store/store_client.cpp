#include "vevuzezu/server/store/store_client.hpp"

#include <string_view>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/metrics/store_metrics.hpp"
#include "vevuzezu/server/store/cluster_nodes.hpp"
#include "vevuzezu/server/store/connection.hpp"
#include "vevuzezu/server/store/connection_pool.hpp"
#include "vevuzezu/server/store/replica_wait.hpp"
#include "vevuzezu/server/store/resp_format.hpp"
#include "vevuzezu/server/store/store_access.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// The one place where failures of commands become the codes callers branch on. An error
// reply of kind "OOM" (ReplyError::outOfMemory) is a write refused because the store
// reached its `maxmemory` with an eviction policy that evicts nothing (noeviction): the
// store is full, the command did nothing, and trying again at once will not help; the
// connection gives it ErrorCode::full (errorOfReply). Every other failure of a command
// (another error reply, a lost connection, a time-out) means the store could not do the
// work now, whatever its text (ErrorCode::unavailable). So command() fails with
// ErrorCode::full or ErrorCode::unavailable, the text being the store's own either way.
Error storeError(const Error& e) {
  metrics::storeMetrics.errors.add();
  if (e.code() == ErrorCode::full) return Error(ErrorCode::full, e.what());
  return Error(ErrorCode::unavailable, e.what());
}

}  // namespace

Result<std::unique_ptr<StoreClient>> StoreClient::create(asio::any_io_executor ex,
                                                         StoreOptions options) {
  auto address = parseStoreAddress(options.address);
  if (!address) return std::move(address).error();
  std::vector<StoreAddress> seeds;
  if (options.clusterSeeds) {
    auto parsed = parseClusterSeeds(*options.clusterSeeds);
    if (!parsed) return std::move(parsed).error();
    if (options.db != 0) return Error("a redis cluster has database 0 only");
    seeds = std::move(*parsed);
    address = seeds.front();
  }
  if (options.poolSize == 0) options.poolSize = 1;
  auto access = StoreAccess::create(options);
  if (!access) return std::move(access).error();
  auto settings = std::make_shared<const StoreSettings>(
      StoreSettings{std::move(options), std::move(*address), std::move(seeds), std::move(*access)});
  return std::unique_ptr<StoreClient>(new StoreClient(std::move(ex), std::move(settings)));
}

StoreClient::StoreClient(asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings)
    : ex_(std::move(ex)), settings_(std::move(settings)) {
  if (settings_->seeds.empty()) {
    pool_ = std::make_unique<ConnectionPool>(ex_, settings_);
    waits_ = std::make_unique<ConnectionPool>(ex_, settings_);
  } else {
    cluster_ = std::make_shared<ClusterNodes>(ex_, settings_);
  }
  hub_ =
      std::make_unique<SubscriberHub>(ex_, settings_, settings_->options.hubConnections, cluster_);
}

StoreClient::~StoreClient() { close(); }

void StoreClient::close() {
  if (pool_) pool_->close();
  if (waits_) waits_->close();
  if (cluster_) cluster_->close();
  hub_->close();
}

asio::awaitable<Result<Reply>> StoreClient::command(std::vector<std::string> args) {
  metrics::storeMetrics.commands.add();
  metrics::storeMetrics.roundTrips.add();
  if (cluster_) {
    auto r = co_await cluster_->command(std::move(args));
    if (!r) co_return storeError(r.error());
    co_return r;
  }
  auto formatted = formatCommand(args);
  if (!formatted) co_return std::move(formatted).error();
  auto conn = pool_->pick();
  auto r = co_await conn->command(std::move(*formatted));
  if (!r) co_return storeError(r.error());
  co_return r;
}

asio::awaitable<std::vector<Result<Reply>>> StoreClient::pipeline(
    std::vector<std::vector<std::string>> commands) {
  std::vector<Result<Reply>> out;
  out.reserve(commands.size());
  if (cluster_) {
    for (auto& args : commands) out.push_back(co_await command(std::move(args)));
    co_return out;
  }
  std::string formatted;
  for (const auto& args : commands) {
    if (auto st = appendCommand(formatted, args); !st) {
      // Nothing was sent: every command fails alike.
      for (std::size_t i = 0; i < commands.size(); ++i) out.emplace_back(st.error());
      co_return out;
    }
  }
  metrics::storeMetrics.commands.add(commands.size());
  metrics::storeMetrics.roundTrips.add();
  auto replies = co_await pool_->pick()->pipeline(std::move(formatted), commands.size());
  if (!replies) {
    const Error e = storeError(replies.error());
    for (std::size_t i = 0; i < commands.size(); ++i) out.emplace_back(e);
    co_return out;
  }
  for (auto& r : *replies) {
    if (r.isError()) {
      out.emplace_back(storeError(errorOfReply(r)));
    } else {
      out.emplace_back(std::move(r));
    }
  }
  co_return out;
}

asio::awaitable<Status> StoreClient::awaitReplicas(std::int64_t replicas) {
  const auto waitTime = replicaWaitTime(settings_->options.commandTimeout);
  if (cluster_) {
    auto st = co_await cluster_->awaitReplicas(replicas, waitTime);
    if (!st) {
      // Even a marker refused for memory: the request's own writes were done, so "full"
      // (nothing stored) would be untrue; the request may come again.
      metrics::storeMetrics.errors.add();
      co_return Error(ErrorCode::unavailable, st.error().what());
    }
    co_return st;
  }
  metrics::storeMetrics.commands.add();
  metrics::storeMetrics.roundTrips.add();
  auto t = co_await waits_->pick()->commandTracked(
      replicaWaitCommands(replicaMarkKey(), replicas, waitTime), 2);
  auto st = replicaWaitOutcome(t.result, replicas);
  if (!st) metrics::storeMetrics.errors.add();
  co_return st;
}

asio::awaitable<Result<std::vector<StoreAddress>>> StoreClient::servers() {
  if (!cluster_) co_return std::vector<StoreAddress>{settings_->address};
  auto r = co_await cluster_->masters();
  if (!r) co_return storeError(r.error());
  co_return r;
}

asio::awaitable<Result<Reply>> StoreClient::commandOn(const StoreAddress& server,
                                                      std::vector<std::string> args) {
  if (!cluster_) co_return co_await command(std::move(args));
  metrics::storeMetrics.commands.add();
  metrics::storeMetrics.roundTrips.add();
  auto r = co_await cluster_->commandOn(server, std::move(args));
  if (!r) co_return storeError(r.error());
  co_return r;
}

}  // namespace vevuzezu::server
