#include "kestosrv/handlers/echo.hpp"

#include "kestosrv/http/coroutine_frames.hpp"
#include "kestosrv/http/websocket_session.hpp"

namespace kestosrv::handlers {

http::Handler makeEchoHandler(http::WebSocketOptions options) {
  return [options](http::Exchange& ex) -> http::asio::awaitable<void> {
    co_await http::runEchoSession(ex, options);
  };
}

}  // namespace kestosrv::handlers
