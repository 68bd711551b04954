#include "vevuzezu/server/identity/envelope_screen.hpp"

#include <optional>

#include "vevuzezu/asymcrypt/key_bounds.hpp"

namespace vevuzezu::server {
namespace {

// The envelope's key text field (PackedServerMessage.from), and the wire types a field
// may come in.
constexpr std::uint64_t kFromField = 1;
enum class Wire : std::uint8_t { varint = 0, fixed64 = 1, delimited = 2, fixed32 = 5 };
// A length beyond any body the server takes: such a field is left to the full reading.
constexpr std::uint64_t kMaxFollowedLength = std::uint64_t{1} << 40;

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

struct Field {
  std::uint64_t number = 0;
  std::uint64_t length = 0;  // of a length-delimited field's value; 0 for the others
  bool delimited = false;
  std::uint64_t end = 0;  // where the next field's tag starts
};

// The field whose tag starts at `at`, once its tag and length (or varint value) have
// arrived; its value itself need not have. nullopt until then, or with `bad` set when
// the field cannot be followed (a malformed varint, a group or unknown wire type, a
// length beyond any body).
std::optional<Field> fieldAt(std::string_view body, std::uint64_t at, bool& bad) {
  const auto tag = varintAt(body, at, bad);
  if (!tag) return std::nullopt;
  Field f;
  f.number = tag->value >> 3;
  switch (static_cast<Wire>(tag->value & 7)) {
    case Wire::varint: {
      const auto value = varintAt(body, tag->end, bad);
      if (!value) return std::nullopt;
      f.end = value->end;
      return f;
    }
    case Wire::fixed64:
      f.end = tag->end + 8;
      return f;
    case Wire::fixed32:
      f.end = tag->end + 4;
      return f;
    case Wire::delimited: {
      const auto length = varintAt(body, tag->end, bad);
      if (!length) return std::nullopt;
      if (length->value > kMaxFollowedLength) break;
      f.delimited = true;
      f.length = length->value;
      f.end = length->end + length->value;
      return f;
    }
  }
  bad = true;
  return std::nullopt;
}

}  // namespace

bool EnvelopeScreen::admit(std::string_view body) {
  while (following_) {
    bool bad = false;
    const auto field = fieldAt(body, next_, bad);
    if (!field) {
      following_ = !bad;
      return true;
    }
    if (field->number == kFromField && field->delimited && field->length > limit_) {
      announced_ = field->length;
      return false;
    }
    next_ = field->end;
  }
  return true;
}

Error EnvelopeScreen::refusal() const {
  return Error::wrap("request refused", keyTextBeyondBounds(announced_, limit_));
}

}  // namespace vevuzezu::server
