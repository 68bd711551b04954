#pragma once
// The checks a WebSocket handshake must pass before the connection is upgraded, in the
// order they are made, and the answer to a handshake that fails them.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {

struct UpgradeRefusal {
  beast::http::status status;
  std::string reason;  // for the log, not for the client
};

// Connection has "upgrade", Upgrade has "websocket" (400), the method is GET (405),
// Sec-Websocket-Version has "13" (400), the origin is the request's own (403), and
// Sec-Websocket-Key is the base64 form of 16 bytes (400).
std::optional<UpgradeRefusal> checkUpgrade(const Request& request);

// A request without an Origin header passes; otherwise the Origin's host (with its port)
// must equal the Host header, ignoring ASCII case.
bool sameOrigin(const Request& request);

// The refusal as the client sees it: the status, its standard text as the body and
// "Sec-Websocket-Version: 13".
void writeRefusal(Response& response, const UpgradeRefusal& refusal);

// The decorator of the answers the WebSocket layer writes itself: the 101, and the
// refusal of a handshake that checkUpgrade let through (426 for a version list, 400
// without a Host). The layer puts its own name and version in a Server header unless one
// is set, so it is set, to the program's name; a refusal gets the headers of the server's
// other refusals.
void decorateHandshakeAnswer(beast::http::response_header<>& response);

}  // namespace kestosrv::http
