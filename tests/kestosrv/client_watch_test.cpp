// The per-connection cancellation hook: it fires when the client closes or resets its
// connection while a handler waits, and never for a client that is still there.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {
namespace {

using asio::ip::tcp;

struct Connection {
  asio::io_context ioc;
  tcp::socket server{ioc};
  tcp::socket client{ioc};

  Connection() {
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // Runs handlers for a while; returns early once `done` holds.
  template <typename Pred>
  void runFor(std::chrono::milliseconds d, Pred done) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!done() && std::chrono::steady_clock::now() < until) {
      ioc.run_for(std::chrono::milliseconds(10));
      ioc.restart();
    }
  }
};

TEST(ClientWatch, FiresOnlyWhenTheClientGoes) {
  const struct {
    const char* name;
    void (*act)(tcp::socket& client);
    bool fires;
  } cases[] = {
      {"client closes", [](tcp::socket& c) { c.close(); }, true},
      {"client shuts down its side", [](tcp::socket& c) { c.shutdown(tcp::socket::shutdown_send); },
       true},
      {"client resets",
       [](tcp::socket& c) {
         c.set_option(asio::socket_base::linger(true, 0));
         c.close();
       },
       true},
      {"client stays", [](tcp::socket&) {}, false},
      {"client sends its next request",
       [](tcp::socket& c) { asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\n"))); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    ClientWatch watch(conn.server);
    bool fired = false;
    watch.slot().assign([&](asio::cancellation_type t) {
      fired = (t & asio::cancellation_type::terminal) != asio::cancellation_type::none;
    });
    c.act(conn.client);
    conn.runFor(std::chrono::milliseconds(c.fires ? 2000 : 200), [&] { return fired; });
    EXPECT_EQ(fired, c.fires);
    watch.stop();
  }
}

TEST(ClientWatch, StopLeavesTheSocketToTheSession) {
  Connection conn;
  bool fired = false;
  {
    ClientWatch watch(conn.server);
    watch.slot().assign([&](asio::cancellation_type) { fired = true; });
    conn.runFor(std::chrono::milliseconds(50), [] { return false; });
    watch.stop();
  }
  // The client leaving after the handler finished is the session's business.
  conn.client.close();
  conn.runFor(std::chrono::milliseconds(200), [&] { return fired; });
  EXPECT_FALSE(fired);
  EXPECT_TRUE(conn.server.is_open());
  char byte;
  boost::system::error_code ec;
  conn.server.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace kestosrv::http
