#include "kestosrv/startup/admin.hpp"

#include <string>

#include "kestosrv/admin/admin_routes.hpp"
#include "kestosrv/config/admin_settings.hpp"
#include "vevuzezu/coroutine_frames.hpp"

namespace kestosrv::startup {

namespace {

// PING on the router's store: PONG is the one good answer.
boost::asio::awaitable<vevuzezu::Status> pingStore(vevuzezu::server::RedisRouter& router) {
  auto reply = co_await router.Client().command("PING");
  if (!reply) co_return std::move(reply).error();
  if (reply->str() != "PONG") co_return vevuzezu::Error("unexpected reply to PING");
  co_return vevuzezu::Status{};
}

}  // namespace

std::unique_ptr<admin::AdminServer> startAdmin(boost::asio::io_context& ioc,
                                               const config::Config& config,
                                               const http::RequestMetrics& requests,
                                               vevuzezu::server::RedisRouter& router,
                                               const vevuzezu::log::Logger& log) {
  const auto address = config::readAdminAddress(config);
  if (!address) return nullptr;

  admin::MetricsSources sources;
  sources.requests = &requests;
  sources.longPollsWaiting = [&router] { return router.waitingLongPolls(); };
  sources.longPollsSleeping = [&router] { return router.sleepingLongPolls(); };
  auto probe =
      admin::HealthProbe::create(ioc.get_executor(), [&router] { return pingStore(router); });
  auto server = admin::AdminServer::open(ioc, address->host, address->port,
                                         admin::makeAdminRoutes(std::move(sources), probe));
  if (!server) {
    log.error("metrics and health listener not started: " + server.error().what());
    return nullptr;
  }
  // No line when it opens: the start-up lines stay what they were before it existed.
  (*server)->start();
  return std::move(*server);
}

void keepAdminPathsPrivate(http::PathRouter& routes) {
  for (const auto path : admin::kAdminPaths)
    routes.handle(std::string(path), http::notFoundHandler());
}

}  // namespace kestosrv::startup
