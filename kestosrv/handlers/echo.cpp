/*
 * Adapts the echo session to a handler, which must outlive its coroutines because they read its
 * captured options.
 */
#include "kestosrv/handlers/echo.hpp"

#include "kestosrv/http/websocket_session.hpp"
#include "vevuzezu/coroutine_frames.hpp"

namespace kestosrv::handlers {

http::Handler makeEchoHandler(http::WebSocketOptions options) {
  return [options](http::Exchange& ex) -> http::asio::awaitable<void> {
    co_await http::runEchoSession(ex, options);
  };
}

}  // namespace kestosrv::handlers
