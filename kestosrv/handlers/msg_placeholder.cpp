/*
 * Supplies a handler that logs each request and finishes without touching the exchange, whatever
 * the request's method is.
 */
#include "kestosrv/handlers/msg_placeholder.hpp"

#include "kestosrv/http/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace kestosrv::handlers {

http::Handler makeMsgPlaceholderHandler() {
  return [](http::Exchange&) -> http::asio::awaitable<void> {
    vevuzezu::server::logger().info("Serving msg");
    co_return;
  };
}

}  // namespace kestosrv::handlers
