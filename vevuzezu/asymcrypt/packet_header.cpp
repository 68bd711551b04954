#include "vevuzezu/asymcrypt/packet_header.hpp"

#include "vevuzezu/asymcrypt/cursor.hpp"

namespace vevuzezu::pgp {

std::optional<BodyLength> readNewFormatLength(std::string_view s, size_t& pos) {
  using Kind = BodyLength::Kind;
  Cursor c(s, pos);
  const auto b = c.u8();
  if (!b) return std::nullopt;
  std::optional<BodyLength> length;
  if (*b < 192) {
    length = BodyLength{*b, Kind::definite};
  } else if (*b < 224) {
    if (auto second = c.u8())
      length = BodyLength{((*b - 192u) << 8) + *second + 192u, Kind::definite};
  } else if (*b < 255) {
    length = BodyLength{size_t{1} << (*b & 0x1f), Kind::partial};
  } else if (auto v = c.u32()) {
    length = BodyLength{*v, Kind::definite};
  }
  if (length) pos = c.offset();
  return length;
}

std::optional<PacketTag> peekPacketTag(std::string_view s) {
  const auto first = Cursor(s).u8();
  if (!first || !isPacketStart(*first)) return std::nullopt;
  return packetTag(*first);
}

std::optional<PacketHeader> readPacketHeader(std::string_view s) {
  Cursor c(s);
  const auto first = c.u8();
  if (!first || !isPacketStart(*first)) return std::nullopt;
  PacketHeader h;
  if (*first & 0x40) {
    h.tag = newFormatTag(*first);
    auto len = c.newFormatLength();
    if (!len) return std::nullopt;
    h.length = *len;
  } else {
    // Old format: tag in bits 5..2, length type in bits 1..0.
    h.tag = oldFormatTag(*first);
    const int lengthType = *first & 3;
    if (lengthType == 3) {
      h.length.kind = BodyLength::Kind::indeterminate;
    } else {
      const auto v = c.number(size_t{1} << lengthType);
      if (!v) return std::nullopt;
      h.length.value = *v;
    }
  }
  h.size = c.offset();
  return h;
}

std::optional<size_t> readSubpacketLength(std::string_view area, size_t& pos) {
  Cursor c(area, pos);
  const auto first = c.u8();
  if (!first) return std::nullopt;
  std::optional<size_t> length;
  if (*first < 192) {
    length = *first;
  } else if (*first < 255) {
    if (auto second = c.u8()) length = ((*first - 192u) << 8) + *second + 192u;
  } else if (auto v = c.u32()) {
    length = *v;
  }
  if (length) pos = c.offset();
  return length;
}

}  // namespace vevuzezu::pgp
