#pragma once
// JSON string literals, written by hand so that the log line and the Loki push body come
// out byte for byte as their readers expect (member order, escaping) without building a
// document first. The one escaping function of the program: the server's JSON documents
// and the script string of its test page are escaped here too.

#include <string>
#include <string_view>

namespace vevuzezu::log {

enum class JsonEscape {
  standard,  // ", \ and control characters
  // Also <, > and & as \u003c, \u003e, \u0026, and the line separators U+2028 and
  // U+2029 as \u2028 and \u2029, so the text can sit inside HTML and scripts as it is
  // (the push body's and the documents' form).
  html,
  // For the inside of a JavaScript string literal in a page: the html form, and also the
  // quotes ", ' and ` and + as \u00XX, "/" as "\/", and every control character but
  // \t \n \f \r as \u00XX. No value can end the string or the script.
  script,
};

// Appends `text` escaped as `escape` says, without quotes. Bytes that are not valid
// UTF-8 become \ufffd, so the result always parses: a line that its readers reject
// would be lost.
void appendJsonEscaped(std::string& out, std::string_view text, JsonEscape escape);

// Appends `text` as a quoted JSON string (appendJsonEscaped between quotes).
void appendJsonString(std::string& out, std::string_view text,
                      JsonEscape escape = JsonEscape::standard);

}  // namespace vevuzezu::log
