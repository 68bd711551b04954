#include "vevuzezu/asymcrypt/native/framing.hpp"

#include "vevuzezu/asymcrypt/cursor.hpp"
#include "vevuzezu/asymcrypt/packet_header.hpp"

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
  using Kind = BodyLength::Kind;
  const auto header = readPacketHeader(rest);
  // An indeterminate length (old format, length type 3) is left to the general path.
  if (!header || header->length.kind == Kind::indeterminate) return std::nullopt;
  FramedPacket p;
  p.tag = header->tag;
  Cursor c(rest, header->size);
  std::optional<BodyLength> len = header->length;
  for (bool firstPiece = true;; firstPiece = false) {
    if (!firstPiece) len = c.newFormatLength();
    if (!len) return std::nullopt;
    const bool partial = len->kind == Kind::partial;
    if (partial && (!mayBePartial(p.tag) || (firstPiece && len->value < kMinFirstPiece)))
      return std::nullopt;
    const auto piece = c.take(len->value);
    if (!piece) return std::nullopt;
    p.pieces.push_back(*piece);
    p.size += piece->size();
    if (!partial) break;
  }
  rest.remove_prefix(c.offset());
  return p;
}

}  // namespace vevuzezu::pgp
