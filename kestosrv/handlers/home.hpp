#pragma once
// "/" and every path no other handler claims: a test page whose script opens a WebSocket
// to "/wsmsg", sends the typed text and shows what comes back.

#include <string>
#include <string_view>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::handlers {

// `text` escaped for the inside of a JavaScript string literal in an HTML page: "/" as
// "\/", quotes, <, >, &, +, backslash, control characters and the line separators as
// escape sequences, so that no value can end the string or the script. Invalid UTF-8
// becomes \ufffd.
std::string escapeScriptString(std::string_view text);

// The page with `webSocketUrl` inserted into its script.
std::string renderHomePage(std::string_view webSocketUrl);

// Serves the page for every method, with "ws://" + the request's Host + "/wsmsg".
http::Handler makeHomeHandler();

}  // namespace kestosrv::handlers
