#pragma once
// A WebSocket echo connection: upgrade, then send every message back with its type until
// the peer leaves.

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {

// Refused handshakes are answered on the HTTP connection (which stays open); an accepted
// one takes the connection over and closes it when the echo ends. Logs at debug
// "upgrade:", "recv: ", "read:" and "write:" lines.
asio::awaitable<void> runEchoSession(Exchange& exchange);

}  // namespace kestosrv::http
