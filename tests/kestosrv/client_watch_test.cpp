// The per-connection cancellation hook: it fires when the client half-closes (partial) or
// resets (terminal) its connection while a handler waits, and never for a client that is
// still there.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {
namespace {

using asio::ip::tcp;

// Runs ClientWatch against a real loopback TCP pair on a single thread: the client end acts with
// blocking calls, then runFor drives the io_context so that the watch on the server end can
// notice. The tests check whether the cancellation slot fires, which bytes the watch hands back
// after stop(), and that the socket remains usable afterwards.
struct Connection {
  asio::io_context ioc;
  tcp::socket server{ioc};
  tcp::socket client{ioc};

  Connection() {
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    // The listening socket's backlog completes this connect before accept is called, so one thread
    // can do both.
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // Runs handlers for a while; returns early once `done` holds.
  template <typename Pred>
  void runFor(std::chrono::milliseconds d, Pred done) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!done() && std::chrono::steady_clock::now() < until) {
      ioc.run_for(std::chrono::milliseconds(10));
      // Once run_for runs out of work the context is stopped, and later runs would return at once
      // without this restart.
      ioc.restart();
    }
  }
};

void send(tcp::socket& c, const std::string& bytes) { asio::write(c, asio::buffer(bytes)); }

TEST(ClientWatch, TellsAHalfCloseFromAResetAndFiresOnlyForThem) {
  const std::string next = "GET / HTTP/1.1\r\n";
  using Kind = asio::cancellation_type;
  const auto reset = [](tcp::socket& c) {
    c.set_option(asio::socket_base::linger(true, 0));
    c.close();
  };
  const struct {
    const char* name;
    std::function<void(tcp::socket& client)> act;
    Kind fires;        // none, partial (half-closed) or terminal (gone)
    std::string kept;  // what the session gets back after the watch
  } cases[] = {
      // A whole close looks like a half-close until something is written to it.
      {"client closes", [](tcp::socket& c) { c.close(); }, Kind::partial, ""},
      {"client shuts down its side", [](tcp::socket& c) { c.shutdown(tcp::socket::shutdown_send); },
       Kind::partial, ""},
      {"client resets", reset, Kind::terminal, ""},
      {"client stays", [](tcp::socket&) {}, Kind::none, ""},
      {"client sends its next request", [&](tcp::socket& c) { send(c, next); }, Kind::none, next},
      // Unread bytes must not blind the watch to the end that follows them.
      {"client sends a stray byte, then shuts down its side",
       [](tcp::socket& c) {
         send(c, "x");
         c.shutdown(tcp::socket::shutdown_send);
       },
       Kind::partial, "x"},
      {"client sends in pieces, then resets",
       [&](tcp::socket& c) {
         send(c, "ab");
         send(c, "cd");
         reset(c);
       },
       Kind::terminal, "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    ClientWatch watch(conn.server);
    Kind fired = Kind::none;
    int emitted = 0;
    watch.slot().assign([&](Kind t) {
      fired = t;
      ++emitted;
    });
    c.act(conn.client);
    const bool fires = c.fires != Kind::none;
    conn.runFor(std::chrono::milliseconds(fires ? 2000 : 200), [&] { return emitted > 0; });
    // Let a second emission show up, if there were one.
    conn.runFor(std::chrono::milliseconds(50), [] { return false; });
    EXPECT_EQ(fired, c.fires);
    EXPECT_EQ(emitted, fires ? 1 : 0);
    EXPECT_EQ(watch.gone(), c.fires == Kind::terminal);
    EXPECT_EQ(watch.halfClosed(), c.fires == Kind::partial);
    watch.stop();
    // A reset may destroy what was received but not yet read; otherwise it is all kept.
    if (c.fires != Kind::terminal) {
      EXPECT_EQ(watch.takeKept(), c.kept);
    }
  }
}

TEST(ClientWatch, KeepsWhatArrivesWhileWatchingInOrderWithinItsBound) {
  Connection conn;
  ClientWatch watch(conn.server);
  bool fired = false;
  watch.slot().assign([&](asio::cancellation_type) { fired = true; });
  std::string sent;
  // Ends with the first piece that takes the total past the limit, so the last bytes sent cannot
  // be kept.
  for (int i = 0; sent.size() <= ClientWatch::kKeptLimit; ++i) {
    const std::string piece(1000, static_cast<char>('a' + i % 26));
    send(conn.client, piece);
    sent += piece;
    // Lets the watch read between sends; the blocking writes share its thread and could stall on
    // full socket buffers.
    conn.runFor(std::chrono::milliseconds(5), [] { return false; });
  }
  conn.runFor(std::chrono::milliseconds(200), [] { return false; });
  EXPECT_FALSE(fired);
  watch.stop();
  EXPECT_TRUE(watch.overflowed());
  const std::string kept = watch.takeKept();
  EXPECT_EQ(kept, sent.substr(0, ClientWatch::kKeptLimit));
}

TEST(ClientWatch, StopLeavesTheSocketToTheSession) {
  Connection conn;
  // Declared outside the block because the handler holds a reference to it.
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
  // Reading end of stream here shows that the stopped watch left the client's close for the
  // session to find.
  conn.server.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace kestosrv::http
