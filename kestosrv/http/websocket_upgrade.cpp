#include "kestosrv/http/websocket_upgrade.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

namespace kestosrv::http {

namespace bhttp = beast::http;

namespace {

// Whether any comma-separated token of any `name` header equals `token`, ignoring case.
bool headerHasToken(const Request& request, bhttp::field name, std::string_view token) {
  // A header may be sent on several lines, so each field of that name is searched.
  for (auto [it, end] = request.equal_range(name); it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // The rest moves past the comma before the item is judged, so the skip below cannot loop
      // forever. "keep-alive, Upgrade" gives "keep-alive", then " Upgrade", which matches once
      // trimmed.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto first = item.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
      if (beast::iequals(item, token)) return true;
    }
  }
  return false;
}

// Checks the form without decoding. 16 bytes are 128 bits, which need 22 characters of 6 bits;
// "==" then fills the last group of four.
bool isBase64Of16Bytes(std::string_view key) {
  // 16 bytes are 22 characters of the standard alphabet and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (const char c : key.substr(0, 22)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The host (with port) of a URL's authority; empty when it has none.
std::optional<std::string_view> urlHost(std::string_view url) {
  const auto colon = url.find(':');
  // No scheme means no value, which makes sameOrigin refuse. The literal origin "null" has no
  // colon and ends here.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (const char c : url.substr(0, colon)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // A URL without "//" has a scheme but no authority: an empty host is a result here, not a
  // failure.
  if (!rest.starts_with("//")) return std::string_view();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

}  // namespace

bool sameOrigin(const Request& request) {
  const auto origin = request.find(bhttp::field::origin);
  if (origin == request.end()) return true;
  const auto host = urlHost(origin->value());
  if (!host) return false;
  // The comparison is by text and fills in no default port: "example.com" and "example.com:443"
  // differ.
  return beast::iequals(*host, request[bhttp::field::host]);
}

std::optional<UpgradeRefusal> checkUpgrade(const Request& request) {
  using bhttp::status;
  if (!headerHasToken(request, bhttp::field::connection, "upgrade")) {
    return UpgradeRefusal{status::bad_request,
                          "websocket: the Connection header lacks the token 'upgrade'"};
  }
  if (!headerHasToken(request, bhttp::field::upgrade, "websocket")) {
    return UpgradeRefusal{status::bad_request,
                          "websocket: the Upgrade header lacks the token 'websocket'"};
  }
  if (request.method() != bhttp::verb::get) {
    return UpgradeRefusal{status::method_not_allowed, "websocket: the method is not GET"};
  }
  if (!headerHasToken(request, bhttp::field::sec_websocket_version, "13")) {
    return UpgradeRefusal{status::bad_request, "websocket: unsupported version: 13 not found"};
  }
  if (!sameOrigin(request)) {
    return UpgradeRefusal{status::forbidden,
                          "websocket: the Origin header does not match the Host header"};
  }
  // An absent key reads as an empty string and fails on its length.
  if (!isBase64Of16Bytes(request[bhttp::field::sec_websocket_key])) {
    return UpgradeRefusal{status::bad_request,
                          "websocket: Sec-Websocket-Key is not the base64 form of 16 bytes"};
  }
  return std::nullopt;
}

void writeRefusal(Response& response, const UpgradeRefusal& refusal) {
  response.result(refusal.status);
  // Sent with every refusal, whichever check failed, to tell the client which version is spoken
  // here.
  response.set("Sec-Websocket-Version", "13");
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  // The body is the status's standard text, such as "Forbidden" for 403; the detailed reason is
  // not used here.
  response.body() = std::string(bhttp::obsolete_reason(refusal.status));
}

void decorateHandshakeAnswer(bhttp::response_header<>& response) {
  response.set(bhttp::field::server, "kestosrv");
  if (response.result() == bhttp::status::switching_protocols) return;
  response.set("Sec-Websocket-Version", "13");
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
}

}  // namespace kestosrv::http
