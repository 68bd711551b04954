#pragma once
// The operators' listener: a small HTTP server of its own beside the public one, on the
// same io_context, serving the admin path table. Its limits are tight since only a
// scraper or a health checker should come: request heads of 4 KiB, no bodies, 16
// connections (the longest idle one, else the one waiting longest on an unfinished head,
// gives way to a newcomer), short time-outs.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>

#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/path_router.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::admin {

// The limits of an admin connection.
http::HttpOptions adminHttpOptions();

class AdminServer {
 public:
  // Binds host:port now, so that a port in use is known at start-up; errors as the public
  // listener's ("listen tcp 127.0.0.1:9464: bind: address already in use").
  static vevuzezu::Result<std::unique_ptr<AdminServer>> create(
      boost::asio::io_context& ioc, const std::string& host, const std::string& port,
      std::shared_ptr<const http::PathRouter> routes);

  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Starts accepting; connections are served once the io_context runs. A listener that
  // fails for good is logged at level error and stays closed.
  void start();
  // Stops accepting and closes idle connections; the others close after their answer.
  // Thread-safe. The object must outlive the io_context's run.
  void stop();

  unsigned short port() const { return port_; }

 private:
  AdminServer(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
              std::shared_ptr<const http::PathRouter> routes);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;  // touched on strand_ only once started
  std::shared_ptr<const http::PathRouter> routes_;
  http::HttpOptions options_;
  unsigned short port_ = 0;
};

}  // namespace kestosrv::admin
