/*
 * Escapes text for JSON strings in one pass, copying valid UTF-8 through and replacing broken
 * bytes. ASCII bytes go through a switch whose cases depend on the chosen form, while bytes from
 * 0x80 up are first measured as a UTF-8 sequence. The quoted form only adds the quotes around the
 * same escaping.
 */
#include "vevuzezu/log/json_text.hpp"

#include <cstdint>

namespace vevuzezu::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms, and leads above F4 would
  // pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // The second byte settles the remaining cases: E0 9F would be overlong, ED A0 would start a
    // surrogate, F0 8F would be overlong and F4 90 would exceed U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, as a sequence may be cut off at the end of the text.
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view text, JsonEscape escape) {
  const auto hexEscape = [&out](std::uint8_t c) {
    out.append("\\u00");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  // The script form includes the html form, so this is true for both.
  const bool html = escape != JsonEscape::standard;
  const bool script = escape == JsonEscape::script;
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8SequenceLength(text, i);
      if (len == 0) {
        out.append(kReplacement);
        ++i;
      } else if (html && len == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        // U+2028 and U+2029 end a string literal in older script engines.
        out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += len;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        if (script) {
          hexEscape(c);
        } else {
          out.append("\\\"");
        }
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        if (script) {
          hexEscape(c);
        } else {
          out.append("\\b");
        }
        break;
      case '<':
      case '>':
      case '&':
        if (html) {
          hexEscape(c);
        } else {
          out.push_back(static_cast<char>(c));
        }
        break;
      case '\'':
      case '`':
      case '+':
        if (script) {
          hexEscape(c);
        } else {
          out.push_back(static_cast<char>(c));
        }
        break;
      case '/':
        if (script) {
          out.append("\\/");
        } else {
          out.push_back('/');
        }
        break;
      default:
        if (c < 0x20) {
          hexEscape(c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    // Reached only for single-byte characters, since the branch above advances by itself.
    ++i;
  }
}

void appendJsonString(std::string& out, std::string_view text, JsonEscape escape) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  appendJsonEscaped(out, text, escape);
  out.push_back('"');
}

}  // namespace vevuzezu::log
