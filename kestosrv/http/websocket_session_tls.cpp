// The echo over TLS (wss), apart from the plain one so that the two compile side by side.

#include "kestosrv/http/tls_stream.hpp"
#include "kestosrv/http/websocket_session_impl.hpp"

namespace kestosrv::http {

asio::awaitable<void> runTlsEcho(Exchange& exchange, const WebSocketOptions& options) {
  co_await websocket_impl::echo(exchange.takeTlsStream(), exchange, options);
}

}  // namespace kestosrv::http
