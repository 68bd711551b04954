#include "kestosrv/admin/admin_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "kestosrv/http/listener.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace kestosrv::admin {

namespace asio = boost::asio;

http::HttpOptions adminHttpOptions() {
  http::HttpOptions o;
  o.headerLimit = 4 << 10;
  // Probes and scrapers send their head at once; a head that takes longer holds one of
  // the few slots for nothing.
  o.headTimeout = std::chrono::seconds(2);
  o.bodyTimeout = std::chrono::seconds(5);
  // Longer than the usual scrape interval, so a scraper keeps its connection.
  o.idleTimeout = std::chrono::seconds(90);
  o.writeTimeout = std::chrono::seconds(10);
  // Full, the connection waiting longest on an unfinished head gives way, so that
  // connections that never finish theirs cannot lock the health checker out.
  o.connections = std::make_shared<http::ConnectionLimit>(16, true);
  return o;
}

vevuzezu::Result<std::unique_ptr<AdminServer>> AdminServer::create(
    asio::io_context& ioc, const std::string& host, const std::string& port,
    std::shared_ptr<const http::PathRouter> routes) {
  auto acceptor = http::openListener(ioc, host, port);
  if (!acceptor) return std::move(acceptor).error();
  return std::unique_ptr<AdminServer>(
      new AdminServer(ioc, std::move(*acceptor), std::move(routes)));
}

AdminServer::AdminServer(asio::io_context& ioc, asio::ip::tcp::acceptor acceptor,
                         std::shared_ptr<const http::PathRouter> routes)
    : strand_(asio::make_strand(ioc)),
      acceptor_(std::move(acceptor)),
      routes_(std::move(routes)),
      options_(adminHttpOptions()) {
  boost::system::error_code ec;
  // On failure the endpoint is a default one, so the port reads 0 and nothing is thrown.
  port_ = acceptor_.local_endpoint(ec).port();
}

void AdminServer::start() {
  asio::co_spawn(strand_, http::acceptLoop(acceptor_, routes_, options_),
                 [this](std::exception_ptr e, vevuzezu::Status status) {
                   if (!acceptor_.is_open()) return;  // stop() closed it
                   const auto& log = vevuzezu::server::logger();
                   // `status` carries an outcome only when no exception ended the loop, so `e` is
                   // tested first.
                   if (e) {
                     log.error("admin listener: accept loop failed");
                   } else if (!status) {
                     log.error("admin listener: " + status.error().what());
                   }
                 });
}

void AdminServer::stop() {
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    // A pending accept then ends with an error, and the handler in start() logs nothing since it
    // finds the acceptor closed.
    acceptor_.close(ignored);
  });
  options_.connections->drain();
}

}  // namespace kestosrv::admin
