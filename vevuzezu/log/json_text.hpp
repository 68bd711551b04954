#pragma once
// JSON string literals, written by hand so that the log line and the Loki push body come
// out byte for byte as their readers expect (member order, escaping) without building a
// document first.

#include <string>
#include <string_view>

namespace vevuzezu::log {

enum class JsonEscape {
  standard,  // ", \ and control characters
  html,      // also <, > and & as \u003c, \u003e, \u0026 (the push body's form)
};

// Appends `text` as a quoted JSON string. Bytes that are not valid UTF-8 become U+FFFD,
// so the result always parses: a line that its readers reject would be lost.
void appendJsonString(std::string& out, std::string_view text,
                      JsonEscape escape = JsonEscape::standard);

}  // namespace vevuzezu::log
