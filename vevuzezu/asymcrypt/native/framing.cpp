/*
 * Splits packets off the front of a byte string without copying their bodies. takePacket reads the
 * tag octet, then one old-format length or a run of new-format lengths, and collects each stretch
 * of body as a view, so the caller's buffer must outlive the FramedPacket. `rest` moves only on
 * success, which leaves the octets intact for another reader after a refusal.
 */
#include "vevuzezu/asymcrypt/native/framing.hpp"

#include "vevuzezu/asymcrypt/native/octets.hpp"
#include "vevuzezu/asymcrypt/packets.hpp"

namespace vevuzezu::pgp {
namespace {

// The standard asks this much of the first piece of a partially framed body.
constexpr size_t kMinFirstPiece = 512;

bool mayBePartial(PacketTag tag) {
  return tag == PacketTag::kCompressedData || tag == PacketTag::kLiteralData ||
         tag == PacketTag::kSymEncryptedIntegrityProtectedData;
}

// A new-format length at `pos`: the length and whether it is a partial piece.
struct Length {
  size_t value = 0;
  bool partial = false;
};

std::optional<Length> newLength(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const uint8_t b = at(s, pos++);
  if (b < 192) return Length{b, false};
  if (b < 224) {
    if (pos >= s.size()) return std::nullopt;
    // Two octets cover 192 to 8383: C5 FB gives (5 << 8) + 251 + 192 = 1723.
    return Length{((b - 192u) << 8) + at(s, pos++) + 192u, false};
  }
  // The low five bits are a power of two: 0xED gives 1 << 13 = 8192.
  if (b < 255) return Length{size_t{1} << (b & 0x1f), true};
  if (s.size() - pos < 4) return std::nullopt;
  const size_t v = bigEndian(s, pos, 4);
  pos += 4;
  return Length{v, false};
}

}  // namespace

std::optional<std::string_view> FramedPacket::whole() const {
  if (pieces.size() != 1) return std::nullopt;
  return pieces.front();
}

void FramedPacket::appendTo(std::string& out) const {
  for (auto p : pieces) out.append(p);
}

std::optional<FramedPacket> takePacket(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const std::string_view s = rest;
  size_t pos = 0;
  const uint8_t first = at(s, pos++);
  if ((first & 0x80) == 0) return std::nullopt;
  FramedPacket p;
  if ((first & 0x40) == 0) {
    // Old format: tag in bits 5..2, length type in bits 1..0; type 3 (indeterminate) is
    // left to the general path.
    p.tag = oldFormatTag(first);
    const int lengthType = first & 3;
    if (lengthType == 3) return std::nullopt;
    const size_t n = size_t{1} << lengthType;
    if (s.size() - pos < n) return std::nullopt;
    const size_t len = bigEndian(s, pos, n);
    pos += n;
    if (len > s.size() - pos) return std::nullopt;
    p.pieces.push_back(s.substr(pos, len));
    p.size = len;
    rest.remove_prefix(pos + len);
    return p;
  }
  p.tag = newFormatTag(first);
  // Ends at the first definite length, even a zero one, so a returned packet has at least one
  // piece and pieces.front() is valid.
  for (bool firstPiece = true;; firstPiece = false) {
    auto len = newLength(s, pos);
    // Comparing with what remains, rather than adding to pos, cannot overflow; newLength never
    // moves pos past the end.
    if (!len || len->value > s.size() - pos) return std::nullopt;
    if (len->partial && (!mayBePartial(p.tag) || (firstPiece && len->value < kMinFirstPiece)))
      return std::nullopt;
    p.pieces.push_back(s.substr(pos, len->value));
    p.size += len->value;
    pos += len->value;
    if (!len->partial) break;
  }
  rest.remove_prefix(pos);
  return p;
}

}  // namespace vevuzezu::pgp
