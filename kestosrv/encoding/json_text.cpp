#include "kestosrv/encoding/json_text.hpp"

namespace kestosrv::encoding {

std::string marshalJson(const nlohmann::json& value, int indent) {
  const std::string raw = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  // <, >, & and the two line separators can only occur inside strings of the dumped text
  // (every structural character is plain ASCII), so rewriting every occurrence is exact.
  std::string out;
  out.reserve(raw.size() + raw.size() / 8);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kestosrv::encoding
