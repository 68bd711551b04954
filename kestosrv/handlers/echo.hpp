#pragma once
// "/echo" and "/wsmsg": one WebSocket echo handler under two paths.

#include "kestosrv/http/exchange.hpp"
#include "kestosrv/http/websocket_session.hpp"

namespace kestosrv::handlers {

http::Handler makeEchoHandler(http::WebSocketOptions options = {});

}  // namespace kestosrv::handlers
