#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

#include <string>

#include "vevuzezu/asymcrypt/octets.hpp"
#include "vevuzezu/asymcrypt/packet_header.hpp"

namespace vevuzezu::pgp {
namespace {

// Walks one subpacket area, updating `info`.
Status readSubpackets(std::string_view area, bool hashed, SignatureInfo& info) {
  size_t pos = 0;
  while (pos < area.size()) {
    const auto length = readSubpacketLength(area, pos);
    if (!length) return Error("truncated subpacket length");
    const size_t len = *length;
    if (len == 0 || len > area.size() - pos) return Error("bad subpacket length");
    const auto type = static_cast<SubpacketType>(at(area, pos) & 0x7f);
    const bool critical = (at(area, pos) & kSubpacketCritical) != 0;
    std::string_view value = area.substr(pos + 1, len - 1);
    if (type == SubpacketType::issuerKeyId && value.size() == 8 && !info.issuer) {
      KeyId id{};
      for (size_t i = 0; i < 8; ++i) id[i] = at(value, i);
      info.issuer = id;
    }
    if (type == SubpacketType::notation && critical) info.criticalNotation = true;
    if (hashed) {
      if (type == SubpacketType::creationTime && value.size() == 4)
        info.creationTime = bigEndian(value, 0, 4);
      if (type == SubpacketType::primaryUserId && value.size() == 1)
        info.primaryUserId = at(value, 0) != 0;
      if (type == SubpacketType::preferredSymmetric)
        info.preferredCiphers.assign(value.begin(), value.end());
    }
    pos += len;
  }
  return {};
}

}  // namespace

Result<std::optional<Packet>> readPacket(std::string_view& rest) {
  if (rest.empty()) return std::optional<Packet>();
  const std::string_view octets = rest;
  if (!isPacketStart(at(octets, 0))) return Error("not a binary OpenPGP packet");
  const auto header = readPacketHeader(octets);
  if (!header) return Error("truncated packet header");
  if (header->length.kind == BodyLength::Kind::partial)
    return Error("partial body length in a packet that may not have one");
  Packet p;
  p.tag = header->tag;
  const size_t pos = header->size;
  const size_t len = header->length.kind == BodyLength::Kind::indeterminate ? octets.size() - pos
                                                                            : header->length.value;
  if (len > octets.size() - pos) return Error("truncated packet");
  p.body = octets.substr(pos, len);
  p.raw = octets.substr(0, pos + len);
  rest.remove_prefix(pos + len);
  return std::optional<Packet>(p);
}

Result<std::vector<Packet>> readPackets(std::string_view octets) {
  std::vector<Packet> packets;
  for (;;) {
    auto p = readPacket(octets);
    if (!p) return std::move(p).error();
    if (!*p) return packets;
    packets.push_back(**p);
  }
}

Result<SignatureInfo> parseSignature(std::string_view body) {
  SignatureInfo info;
  if (body.empty()) return Error("empty signature packet");
  info.version = at(body, 0);
  if (info.version == 3 || info.version == 2) {
    // version, 5, type, 4-octet time, 8-octet key ID, public-key algorithm, hash
    if (body.size() < 19 || at(body, 1) != 5) return Error("malformed v3 signature");
    info.type = at(body, 2);
    info.creationTime = bigEndian(body, 3, 4);
    KeyId id{};
    for (size_t i = 0; i < 8; ++i) id[i] = at(body, 7 + i);
    info.issuer = id;
    info.hashAlgorithm = at(body, 16);
    return info;
  }
  if (info.version != 4)
    return Error("unsupported signature version " + std::to_string(info.version));
  if (body.size() < 6) return Error("malformed v4 signature");
  info.type = at(body, 1);
  info.hashAlgorithm = at(body, 3);
  const size_t hashedLen = bigEndian(body, 4, 2);
  if (body.size() < 6 + hashedLen + 2) return Error("malformed v4 signature");
  if (auto st = readSubpackets(body.substr(6, hashedLen), true, info); !st)
    return std::move(st).error();
  const size_t unhashedAt = 6 + hashedLen;
  const size_t unhashedLen = bigEndian(body, unhashedAt, 2);
  if (body.size() < unhashedAt + 2 + unhashedLen) return Error("malformed v4 signature");
  if (auto st = readSubpackets(body.substr(unhashedAt + 2, unhashedLen), false, info); !st)
    return std::move(st).error();
  return info;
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
