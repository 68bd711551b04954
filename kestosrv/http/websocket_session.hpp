#pragma once
// A WebSocket echo connection: upgrade, then send every message back with its type until
// the peer leaves.

#include <chrono>
#include <cstddef>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {

struct WebSocketOptions {
  // Largest message read (its fragments together); a larger one is refused with close
  // code 1009 before its payload is read.
  std::size_t messageLimit = 1 << 20;
  // A message written back that makes no progress for this long ends the connection.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(30);
};

// Refused handshakes are answered on the HTTP connection (which stays open); an accepted
// one takes the connection over and closes it when the echo ends. Beast's suggested
// server time-outs apply: 30 s for the opening and closing handshakes, and a peer silent
// for 300 s (pinged half-way) is dropped. Logs at debug "upgrade:", "recv: ", "read:"
// and "write:" lines.
asio::awaitable<void> runEchoSession(Exchange& exchange, const WebSocketOptions& options);

// runEchoSession's part after the checks on a secure() exchange (wss), in a file of its
// own.
asio::awaitable<void> runTlsEcho(Exchange& exchange, const WebSocketOptions& options);

}  // namespace kestosrv::http
