#pragma once
// Start-up of the operators' listener ("metricsaddress", "metricsport"), and keeping its
// paths off the public listener.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "kestosrv/admin/admin_server.hpp"
#include "kestosrv/admin/store_watch.hpp"
#include "kestosrv/build_info.hpp"
#include "kestosrv/config/admin_settings.hpp"
#include "kestosrv/http/path_router.hpp"
#include "kestosrv/http/request_metrics.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace kestosrv::startup {

// What start-up leaves running for the operators.
struct Operations {
  // The metrics and health listener; null when off or when it could not open.
  std::unique_ptr<admin::AdminServer> server;
  // The store's health, checked every second whether or not the listener is on.
  std::shared_ptr<admin::StoreWatch> storeWatch;

  // Stops both; call when the server is told to stop, before the store is closed.
  void stop() {
    if (server) server->stop();
    if (storeWatch) storeWatch->stop();
  }
};

// Starts the store's health watch and opens the admin listener at `address` (none when
// nullopt: "metricsport" is empty), over `requests` (the public listener's counts),
// `router` (long polls, the password hashing queue) and `store` (asked itself for /healthz
// and the health watch), all of which must outlive serving, reporting `build`. A listener
// that cannot open is logged at level error and the server serves without it, since its
// clients matter more than the operators' view of it.
Operations startAdmin(boost::asio::io_context& ioc,
                      const std::optional<config::AdminAddress>& address,
                      const http::RequestMetrics& requests, vevuzezu::server::RedisRouter& router,
                      vevuzezu::server::StoreClient& store, const vevuzezu::log::Logger& log,
                      BuildInfo build);

// Registers the admin paths on the public table as not found, so that the catch-all
// page does not answer them either.
void keepAdminPathsPrivate(http::PathRouter& routes);

}  // namespace kestosrv::startup
