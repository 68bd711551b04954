#include "vevuzezu/server/identity/envelope_screen.hpp"

#include <optional>

namespace vevuzezu::server {
namespace {

// The envelope's key text field (PackedServerMessage.from), and the wire types a field
// may come in.
constexpr std::uint64_t kFromField = 1;
enum class Wire : std::uint8_t { varint = 0, fixed64 = 1, delimited = 2, fixed32 = 5 };

struct Varint {
  std::uint64_t value = 0;
  std::uint64_t end = 0;  // the position after it
};

// A varint at `at`: nullopt while its octets have not all arrived; `bad` set when it is
// longer than ten octets (no reader would take it).
std::optional<Varint> varintAt(std::string_view body, std::uint64_t at, bool& bad) {
  Varint v;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (at >= body.size()) return std::nullopt;
    const auto octet = static_cast<std::uint8_t>(body[at++]);
    if (shift == 63 && octet > 1) break;
    v.value |= static_cast<std::uint64_t>(octet & 0x7f) << shift;
    if ((octet & 0x80) == 0) {
      v.end = at;
      return v;
    }
  }
  bad = true;
  return std::nullopt;
}

}  // namespace

bool EnvelopeScreen::admit(std::string_view body) {
  while (following_) {
    bool bad = false;
    const auto tag = varintAt(body, next_, bad);
    if (!tag) {
      following_ = !bad;
      return true;
    }
    std::uint64_t at = tag->end;
    switch (static_cast<Wire>(tag->value & 7)) {
      case Wire::varint: {
        const auto value = varintAt(body, at, bad);
        if (!value) {
          following_ = !bad;
          return true;
        }
        at = value->end;
        break;
      }
      case Wire::fixed64:
        at += 8;
        break;
      case Wire::fixed32:
        at += 4;
        break;
      case Wire::delimited: {
        const auto length = varintAt(body, at, bad);
        if (!length) {
          following_ = !bad;
          return true;
        }
        if ((tag->value >> 3) == kFromField && length->value > limit_) {
          announced_ = length->value;
          return false;
        }
        // A length beyond any body the server takes ends the following; the full
        // reading refuses it.
        if (length->value > (std::uint64_t{1} << 40)) {
          following_ = false;
          return true;
        }
        at = length->end + length->value;
        break;
      }
      default:
        following_ = false;
        return true;
    }
    next_ = at;
  }
  return true;
}

}  // namespace vevuzezu::server
