#pragma once
// One HTTP/1.1 connection: reads requests one after another (keep-alive), hands each to
// the path table and writes the handler's response. Every wait on the client has a
// deadline; the handler's own time (a long poll) has none.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kestosrv/http/connection_limit.hpp"
#include "kestosrv/http/path_router.hpp"
#include "kestosrv/http/refusal_pacing.hpp"
#include "kestosrv/http/request_metrics.hpp"
#include "kestosrv/http/tcp_delivery.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kestosrv::http {

struct HttpOptions {
  using Duration = std::chrono::steady_clock::duration;
  // Largest request head (request line and header fields); a larger one is answered 431.
  // Bodies are bounded per path by the path table (413).
  std::uint32_t headerLimit = 16 << 10;
  // The whole request head must arrive within this, counted from the connection's
  // opening for its first request and from the first byte for later ones.
  Duration headTimeout = std::chrono::seconds(10);
  // A body that makes no progress for this long is abandoned.
  Duration bodyTimeout = std::chrono::seconds(30);
  // A body must arrive at this many octets a second on average, counted from the end of
  // its head, once bodyRateGrace has passed: a body behind by more than the grace's worth
  // is abandoned (so one octet every few seconds cannot hold a connection), and when the
  // connection cap is full a body behind its rate gives way to a newcomer. 0: no rate.
  std::uint64_t minBodyRate = 1024;
  Duration bodyRateGrace = std::chrono::seconds(5);
  // How long a keep-alive connection may wait for its next request.
  Duration idleTimeout = std::chrono::seconds(75);
  // A response (or error answer) that makes no progress for this long is abandoned.
  Duration writeTimeout = std::chrono::seconds(30);
  // TCP keep-alive of client connections: a client whose link went down is noticed.
  KeepAliveOptions keepAlive;
  // The cap on open connections; none when null.
  std::shared_ptr<ConnectionLimit> connections;
  // Where requests refused before they arrived whole are counted by address, so that an
  // address refused again and again waits for its answers; none wait when null.
  std::shared_ptr<RefusalPacing> pacing;
  // Where answered requests are counted and timed; nowhere when null. Must outlive every
  // session.
  RequestMetrics* metrics = nullptr;
};

// Serves one connection. `slot` (may be null) is the connection's place under the cap:
// it is marked idle between requests and freed when the session ends.
asio::awaitable<void> runHttpSession(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const PathRouter> routes, HttpOptions options,
                                     std::unique_ptr<ConnectionLimit::Slot> slot = nullptr);

// The same over TLS with `context`: the handshake first, under the first request's head
// deadline counted from the connection's opening; a close_notify before each orderly
// close. The connection keeps `context` for its whole life.
asio::awaitable<void> runTlsSession(asio::ip::tcp::socket socket,
                                    std::shared_ptr<asio::ssl::context> context,
                                    std::shared_ptr<const PathRouter> routes, HttpOptions options,
                                    std::unique_ptr<ConnectionLimit::Slot> slot = nullptr);

}  // namespace kestosrv::http
