#pragma once
// "/echo" and "/wsmsg": one WebSocket echo handler under two paths.

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::handlers {

http::Handler makeEchoHandler();

}  // namespace kestosrv::handlers
