#pragma once
// "/msg" until the router exists: logs the arrival and answers with an empty body. The
// message endpoint replaces it once requests can be routed.

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::handlers {

http::Handler makeMsgPlaceholderHandler();

}  // namespace kestosrv::handlers
