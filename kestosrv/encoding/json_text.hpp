#pragma once
// JSON text as this server writes it for others to read: the configuration document and
// the identity document. Strings escape <, > and & (and U+2028, U+2029) as \u sequences so
// the text can sit inside HTML without further care, and invalid UTF-8 becomes U+FFFD
// (written \ufffd): the strings go through the program's one escaping function.

#include <nlohmann/json.hpp>
#include <string>

namespace kestosrv::encoding {

// Compact when indent < 0, otherwise `indent` spaces per level. Object members come in
// byte order of their keys (nlohmann's default object is ordered that way). No final
// line feed: callers add one where their format wants it.
std::string marshalJson(const nlohmann::json& value, int indent = -1);

}  // namespace kestosrv::encoding
