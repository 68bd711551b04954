#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

#include <algorithm>
#include <string>

#include "vevuzezu/asymcrypt/cursor.hpp"
#include "vevuzezu/asymcrypt/packet_header.hpp"

namespace vevuzezu::pgp {
namespace {

// Walks one subpacket area, updating `info`.
Status readSubpackets(std::string_view area, bool hashed, SignatureInfo& info) {
  Cursor c(area);
  while (!c.atEnd()) {
    const auto subpacket = c.subpacket();
    if (!subpacket) return Error("bad subpacket length");
    const auto type = subpacket->type();
    Cursor value(subpacket->value);
    if (type == SubpacketType::issuerKeyId && value.left() == 8 && !info.issuer)
      info.issuer = value.array<8>();
    if (type == SubpacketType::notation && subpacket->critical()) info.criticalNotation = true;
    if (hashed) {
      if (type == SubpacketType::creationTime && value.left() == 4)
        info.creationTime = *value.u32();
      if (type == SubpacketType::primaryUserId && value.left() == 1)
        info.primaryUserId = *value.u8() != 0;
      if (type == SubpacketType::preferredSymmetric)
        info.preferredCiphers.assign(subpacket->value.begin(), subpacket->value.end());
    }
  }
  return {};
}

// Version 2 and 3: version, 5 (the octets hashed), type, creation time, issuer key ID,
// public-key algorithm, hash, then the left 16 bits and the MPIs.
Result<SignatureInfo> parseV3Signature(std::string_view body) {
  SignatureInfo info;
  Cursor c(body);
  const auto version = c.u8();
  const auto hashedOctets = c.u8();
  const auto type = c.u8();
  const auto created = c.u32();
  const auto issuer = c.array<8>();
  const auto publicKeyAlgorithm = c.u8();
  const auto hash = c.u8();
  const size_t valueAt = c.offset();
  if (!c.take(2) || hashedOctets != 5) return Error("malformed v3 signature");
  info.version = *version;
  info.type = *type;
  info.creationTime = *created;
  info.issuer = *issuer;
  info.publicKeyAlgorithm = *publicKeyAlgorithm;
  info.hashAlgorithm = *hash;
  info.value = body.substr(valueAt);
  return info;
}

}  // namespace

Result<std::optional<Packet>> readPacket(std::string_view& rest) {
  if (rest.empty()) return std::optional<Packet>();
  if (!isPacketStart(static_cast<uint8_t>(rest.front())))
    return Error("not a binary OpenPGP packet");
  const auto header = readPacketHeader(rest);
  if (!header) return Error("truncated packet header");
  if (header->length.kind == BodyLength::Kind::partial)
    return Error("partial body length in a packet that may not have one");
  Cursor c(rest, header->size);
  const auto body = header->length.kind == BodyLength::Kind::indeterminate
                        ? c.rest()
                        : c.take(header->length.value);
  if (!body) return Error("truncated packet");
  Packet p;
  p.tag = header->tag;
  p.body = *body;
  p.raw = rest.substr(0, c.offset());
  rest.remove_prefix(c.offset());
  return std::optional<Packet>(p);
}

// `octets` is the function's own copy of the view, which readPacket shortens. Every packet takes
// at least its header octet, so the loop ends; one bad packet discards those already read.
Result<std::vector<Packet>> readPackets(std::string_view octets) {
  std::vector<Packet> packets;
  for (;;) {
    auto p = readPacket(octets);
    if (!p) return std::move(p).error();
    // A success without a packet is the end of the input.
    if (!*p) return packets;
    packets.push_back(**p);
  }
}

Result<SignatureHeader> readSignatureHeader(std::string_view body) {
  Cursor c(body);
  SignatureHeader h;
  const auto version = c.u8();
  if (!version) return Error("empty signature packet");
  if (*version != 4) return Error("unsupported signature version " + std::to_string(*version));
  const auto type = c.u8();
  const auto publicKeyAlgorithm = c.u8();
  const auto hash = c.u8();
  const auto hashedArea = c.field16();
  if (!hashedArea) return Error("malformed v4 signature");
  h.hashedPart = c.consumed();
  const auto unhashedArea = c.field16();
  if (!unhashedArea) return Error("malformed v4 signature");
  h.version = *version;
  h.type = *type;
  h.publicKeyAlgorithm = *publicKeyAlgorithm;
  h.hashAlgorithm = *hash;
  h.hashedArea = *hashedArea;
  h.unhashedArea = *unhashedArea;
  h.value = c.rest();
  return h;
}

Result<SignatureInfo> parseSignature(std::string_view body) {
  if (body.empty()) return Error("empty signature packet");
  if (body.front() == 2 || body.front() == 3) return parseV3Signature(body);
  auto header = readSignatureHeader(body);
  if (!header) return std::move(header).error();
  SignatureInfo info;
  static_cast<SignatureHeader&>(info) = *header;
  if (auto st = readSubpackets(info.hashedArea, true, info); !st) return std::move(st).error();
  if (auto st = readSubpackets(info.unhashedArea, false, info); !st) return std::move(st).error();
  return info;
}

Result<PickedSignature> pickSignature(std::string_view signature, std::span<const KeyId> signers) {
  std::string_view rest = signature;
  for (;;) {
    auto next = readPacket(rest);
    if (!next) return std::move(next).error();
    if (!*next) return Error("no signature by the expected key");
    const Packet& packet = **next;
    if (packet.tag != PacketTag::signature) return Error("not a signature packet");
    auto info = parseSignature(packet.body);
    if (!info) return std::move(info).error();
    if (!info->issuer) return Error("signature without issuer key ID");
    if (!isAllowedSignatureHash(info->hashAlgorithm))
      return Error("signature hash algorithm not allowed");
    if (std::find(signers.begin(), signers.end(), *info->issuer) == signers.end()) continue;
    return PickedSignature{packet, std::move(*info)};
  }
}

bool isAllowedSignatureHash(uint8_t algorithm) {
  switch (algorithm) {
    case kHashSha256:
    case kHashSha384:
    case kHashSha512:
    case kHashSha224:
    case kHashSha3_256:
    case kHashSha3_512:
      return true;
    default:
      return false;
  }
}

// Takes upper and lower case digits, most significant first: "9F" becomes 9 << 4 | 15 = 0x9F. One
// bad digit refuses the whole string.
std::optional<KeyId> keyIdFromHex(std::string_view hex) {
  if (hex.size() != 16) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  KeyId id{};
  for (size_t i = 0; i < 8; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace vevuzezu::pgp
