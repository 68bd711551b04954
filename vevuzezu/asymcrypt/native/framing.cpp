#include "vevuzezu/asymcrypt/native/framing.hpp"

#include "vevuzezu/asymcrypt/packet_header.hpp"
#include "vevuzezu/asymcrypt/packets.hpp"

namespace vevuzezu::pgp {
namespace {

// The standard asks this much of the first piece of a partially framed body.
constexpr size_t kMinFirstPiece = 512;

bool mayBePartial(PacketTag tag) {
  return tag == PacketTag::compressedData || tag == PacketTag::literalData ||
         tag == PacketTag::symEncryptedIntegrityProtectedData;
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
  using Kind = BodyLength::Kind;
  const std::string_view s = rest;
  const auto header = readPacketHeader(s);
  // An indeterminate length (old format, length type 3) is left to the general path.
  if (!header || header->length.kind == Kind::indeterminate) return std::nullopt;
  FramedPacket p;
  p.tag = header->tag;
  size_t pos = header->size;
  std::optional<BodyLength> len = header->length;
  for (bool firstPiece = true;; firstPiece = false) {
    if (!firstPiece) len = readNewFormatLength(s, pos);
    if (!len || len->value > s.size() - pos) return std::nullopt;
    const bool partial = len->kind == Kind::partial;
    if (partial && (!mayBePartial(p.tag) || (firstPiece && len->value < kMinFirstPiece)))
      return std::nullopt;
    p.pieces.push_back(s.substr(pos, len->value));
    p.size += len->value;
    pos += len->value;
    if (!partial) break;
  }
  rest.remove_prefix(pos);
  return p;
}

}  // namespace vevuzezu::pgp
