#include "kestosrv/http/websocket_session.hpp"

#include "kestosrv/http/websocket_session_impl.hpp"

namespace kestosrv::http {

asio::awaitable<void> runEchoSession(Exchange& exchange, const WebSocketOptions& options) {
  if (auto refusal = checkUpgrade(exchange.request())) {
    writeRefusal(exchange.response(), *refusal);
    vevuzezu::server::logger().debug("upgrade:" + refusal->reason);
    co_return;
  }
  if (exchange.secure()) {
    co_await runTlsEcho(exchange, options);
    co_return;
  }
  co_await websocket_impl::echo(exchange.takeStream(), exchange, options);
}

}  // namespace kestosrv::http
