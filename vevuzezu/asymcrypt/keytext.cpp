#include "vevuzezu/asymcrypt/keytext.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace vevuzezu {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

// The text as the encoder writes it, which every key text of ours and of the clients is:
// whole groups of four, no line breaks, "=" only ending the last group. Decoded a group
// at a time into octets sized up front: every request decodes five key texts, and the
// general loop below (a branch and an append per symbol) was the server's costliest
// function of its own. Anything else, a bad text included, goes to that loop, which
// names what is wrong.
std::optional<std::string> decodeWritten(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const auto sym = [&](size_t i) { return kDecodeTable[static_cast<unsigned char>(text[i])]; };
  std::string out(text.size() / 4 * 3 - padding, '\0');
  size_t o = 0;
  const size_t whole = padding == 0 ? text.size() : text.size() - 4;
  for (size_t i = 0; i < whole; i += 4) {
    const int8_t a = sym(i), b = sym(i + 1), c = sym(i + 2), d = sym(i + 3);
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                   static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    out[o++] = static_cast<char>(v >> 16 & 0xff);
    out[o++] = static_cast<char>(v >> 8 & 0xff);
    out[o++] = static_cast<char>(v & 0xff);
  }
  if (padding != 0) {
    const size_t i = whole;
    const int8_t a = sym(i), b = sym(i + 1), c = padding == 1 ? sym(i + 2) : int8_t{0};
    if ((a | b | c) < 0) return std::nullopt;
    const auto v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                   static_cast<uint32_t>(c) << 6;
    out[o++] = static_cast<char>(v >> 16 & 0xff);
    if (padding == 1) out[o++] = static_cast<char>(v >> 8 & 0xff);
  }
  return out;
}

}  // namespace

std::string encodeKeyText(std::string_view octets) {
  std::string out;
  // The exact final length, with a started group counted as full: 4 octets give (4 + 2) / 3 * 4 =
  // 8 symbols.
  out.reserve((octets.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps octets from 0x80 up from being sign-extended, which would
  // spoil the other bits of v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(octets[k])); };
  for (; i + 3 <= octets.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = octets.size() - i;
  if (rest == 1) {
    // The single octet 0x41 gives v = 0x410000, whose top two groups of six bits are both 16, so
    // the text is "QQ==".
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Line breaks may sit anywhere, even inside the padding; everything else must be a full
// group of four, with "=" only in the last one ("xx==" or "xxx=").
Result<std::string> decodeKeyText(std::string_view text) {
  if (auto written = decodeWritten(text)) return std::move(*written);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<uint32_t, 4> group{};
  size_t filled = 0;      // symbols of the current group, padding included
  size_t padding = 0;     // "=" seen in the current group
  bool finished = false;  // a padded group has ended the data
  for (size_t pos = 0; pos < text.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\r' || c == '\n') continue;
    if (finished) {
      return Error("illegal base64 data at input byte " + std::to_string(pos) +
                   ": data after padding");
    }
    if (c == '=') {
      if (filled < 2) {
        return Error("illegal base64 data at input byte " + std::to_string(pos) +
                     ": misplaced padding");
      }
      ++padding;
      group[filled++] = 0;
    } else {
      int8_t v = kDecodeTable[c];
      if (v == kNotInAlphabet) {
        return Error("illegal base64 data at input byte " + std::to_string(pos));
      }
      if (padding > 0) {
        return Error("illegal base64 data at input byte " + std::to_string(pos) +
                     ": data after padding");
      }
      group[filled++] = static_cast<uint32_t>(v);
    }
    if (filled == 4) {
      uint32_t v = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
      out += static_cast<char>(v >> 16 & 0xff);
      if (padding < 2) out += static_cast<char>(v >> 8 & 0xff);
      if (padding < 1) out += static_cast<char>(v & 0xff);
      finished = padding > 0;
      filled = 0;
    }
  }
  if (filled != 0) {
    return Error("illegal base64 data at input byte " + std::to_string(text.size()) +
                 ": missing padding");
  }
  return out;
}

}  // namespace vevuzezu
