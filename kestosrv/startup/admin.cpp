#include "kestosrv/startup/admin.hpp"

#include <string>

#include "kestosrv/admin/admin_routes.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/memory_info.hpp"

namespace kestosrv::startup {

namespace {

// INFO memory of every server that holds keys (the one, or each master of a cluster):
// answered by all, and none refusing writes for memory (ErrorCode::full when one does).
boost::asio::awaitable<vevuzezu::Status> probeStore(vevuzezu::server::StoreClient& client) {
  auto servers = co_await client.servers();
  if (!servers) co_return std::move(servers).error();
  for (const auto& server : *servers) {
    auto reply = co_await client.commandOn(server, vevuzezu::server::commandArgs("INFO", "memory"));
    if (!reply) co_return std::move(reply).error();
    if (!reply->isBulk() && !reply->isStatus()) {
      co_return vevuzezu::Error("unexpected reply to INFO memory");
    }
    auto memory = vevuzezu::server::parseMemoryInfo(reply->str());
    if (!memory) co_return std::move(memory).error();
    if (memory->refusesWrites()) {
      co_return vevuzezu::Error(vevuzezu::ErrorCode::full,
                                "redis at " + server.text() + " is out of memory");
    }
  }
  co_return vevuzezu::Status{};
}

}  // namespace

Operations startAdmin(boost::asio::io_context& ioc,
                      const std::optional<config::AdminAddress>& address,
                      const http::RequestMetrics& requests, vevuzezu::server::RedisRouter& router,
                      vevuzezu::server::StoreClient& store, const vevuzezu::log::Logger& log,
                      BuildInfo build) {
  Operations ops;
  auto probe =
      admin::HealthProbe::create(ioc.get_executor(), [&store] { return probeStore(store); });
  ops.storeWatch = admin::StoreWatch::start(ioc.get_executor(), probe, log);

  if (!address) return ops;
  admin::MetricsSources sources;
  sources.requests = &requests;
  sources.longPollsWaiting = [&router] { return router.waitingLongPolls(); };
  sources.longPollsSleeping = [&router] { return router.sleepingLongPolls(); };
  sources.longPollBytes = [&router] { return router.longPollBytes(); };
  sources.hashQueueWaiting = [&router] { return router.hashingQueue(); };
  sources.storeUp = [watch = ops.storeWatch] { return watch->up(); };
  sources.version = std::string(build.version);
  sources.commit = std::string(build.commit);
  auto server = admin::AdminServer::create(ioc, address->host, address->port,
                                           admin::createAdminRoutes(std::move(sources), probe));
  if (!server) {
    log.error("metrics and health listener not started: " + server.error().what());
    return ops;
  }
  // No line when it opens: the start-up lines stay what they were before it existed.
  (*server)->start();
  ops.server = std::move(*server);
  return ops;
}

void keepAdminPathsPrivate(http::PathRouter& routes) {
  // The loop follows the admin side's own list, so a path added there is hidden here too.
  for (const auto path : admin::kAdminPaths)
    routes.handle(std::string(path), http::notFoundHandler());
}

}  // namespace kestosrv::startup
