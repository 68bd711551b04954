#include "vevuzezu/asymcrypt/packet_header.hpp"

#include "vevuzezu/asymcrypt/octets.hpp"

namespace vevuzezu::pgp {

std::optional<BodyLength> readNewFormatLength(std::string_view s, size_t& pos) {
  using Kind = BodyLength::Kind;
  if (pos >= s.size()) return std::nullopt;
  const uint8_t b = at(s, pos++);
  if (b < 192) return BodyLength{b, Kind::definite};
  if (b < 224) {
    if (pos >= s.size()) return std::nullopt;
    return BodyLength{((b - 192u) << 8) + at(s, pos++) + 192u, Kind::definite};
  }
  if (b < 255) return BodyLength{size_t{1} << (b & 0x1f), Kind::partial};
  if (s.size() - pos < 4) return std::nullopt;
  const size_t v = bigEndian(s, pos, 4);
  pos += 4;
  return BodyLength{v, Kind::definite};
}

std::optional<PacketHeader> readPacketHeader(std::string_view s) {
  if (s.empty() || !isPacketStart(at(s, 0))) return std::nullopt;
  const uint8_t first = at(s, 0);
  PacketHeader h;
  size_t pos = 1;
  if (first & 0x40) {
    h.tag = newFormatTag(first);
    auto len = readNewFormatLength(s, pos);
    if (!len) return std::nullopt;
    h.length = *len;
  } else {
    // Old format: tag in bits 5..2, length type in bits 1..0.
    h.tag = oldFormatTag(first);
    const int lengthType = first & 3;
    if (lengthType == 3) {
      h.length.kind = BodyLength::Kind::indeterminate;
    } else {
      const size_t n = size_t{1} << lengthType;
      if (s.size() - pos < n) return std::nullopt;
      h.length.value = bigEndian(s, pos, n);
      pos += n;
    }
  }
  h.size = pos;
  return h;
}

std::optional<size_t> readSubpacketLength(std::string_view area, size_t& pos) {
  if (pos >= area.size()) return std::nullopt;
  const uint8_t first = at(area, pos);
  if (first < 192) {
    pos += 1;
    return first;
  }
  if (first < 255) {
    if (area.size() - pos < 2) return std::nullopt;
    const size_t len = ((first - 192u) << 8) + at(area, pos + 1) + 192u;
    pos += 2;
    return len;
  }
  if (area.size() - pos < 5) return std::nullopt;
  const size_t len = bigEndian(area, pos + 1, 4);
  pos += 5;
  return len;
}

}  // namespace vevuzezu::pgp
