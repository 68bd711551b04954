#pragma once
// Start-up of the operators' listener ("metricsaddress", "metricsport"), and keeping its
// paths off the public listener.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "kestosrv/admin/admin_server.hpp"
#include "kestosrv/config/config.hpp"
#include "kestosrv/http/path_router.hpp"
#include "kestosrv/http/request_metrics.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace kestosrv::startup {

// Opens and starts the admin listener the configuration asks for, over `requests` (the
// public listener's counts) and `router` (long polls, the store for /healthz), both of
// which must outlive serving. Null when "metricsport" is empty, or when the listener
// cannot open: that is logged at level error and the server serves without it, since
// its clients matter more than the operators' view of it.
std::unique_ptr<admin::AdminServer> startAdmin(boost::asio::io_context& ioc,
                                               const config::Config& config,
                                               const http::RequestMetrics& requests,
                                               vevuzezu::server::RedisRouter& router,
                                               const vevuzezu::log::Logger& log);

// Registers the admin paths on the public table as not found, so that the catch-all
// page does not answer them either.
void keepAdminPathsPrivate(http::PathRouter& routes);

}  // namespace kestosrv::startup
