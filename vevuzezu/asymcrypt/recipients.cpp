#include "vevuzezu/asymcrypt/recipients.hpp"

#include <algorithm>

#include "vevuzezu/asymcrypt/cursor.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/openpgp_constants.hpp"
#include "vevuzezu/asymcrypt/packet_header.hpp"
#include "vevuzezu/asymcrypt/publickeyring.hpp"

namespace vevuzezu {
namespace {

using pgp::PacketTag;

constexpr std::uint8_t kV3 = 3;
constexpr std::uint8_t kV6 = 6;
constexpr std::size_t kV4FingerprintOctets = 20;
constexpr std::size_t kV6FingerprintOctets = 32;

bool anonymous(const pgp::KeyId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// The recipient named by the body of one session key packet, if any.
std::optional<pgp::KeyId> recipientOf(std::string_view body) {
  pgp::Cursor c(body);
  const auto version = c.u8();
  if (version == kV3) return c.array<8>();
  if (version != kV6) return std::nullopt;
  // A length octet, then the key's version and its fingerprint (absent: anonymous).
  const auto named = c.field8();
  if (!named) return std::nullopt;
  pgp::Cursor key(*named);
  const auto keyVersion = key.u8();
  const std::string_view fingerprint = key.rest();
  // Version 4: the ID is the fingerprint's last eight octets; version 6: its first eight.
  if (keyVersion == 4 && fingerprint.size() == kV4FingerprintOctets)
    return pgp::Cursor(fingerprint, kV4FingerprintOctets - 8).array<8>();
  if (keyVersion == 6 && fingerprint.size() == kV6FingerprintOctets)
    return pgp::Cursor(fingerprint).array<8>();
  return std::nullopt;
}

}  // namespace

std::vector<pgp::KeyId> sessionKeyRecipients(std::string_view message) {
  std::vector<pgp::KeyId> ids;
  std::string_view rest = message;
  while (const auto next = pgp::peekPacketTag(rest)) {
    const auto tag = *next;
    if (tag != PacketTag::publicKeyEncryptedSessionKey &&
        tag != PacketTag::symmetricKeyEncryptedSessionKey && tag != PacketTag::marker)
      break;
    auto packet = pgp::readPacket(rest);
    if (!packet || !*packet) break;
    if (tag != PacketTag::publicKeyEncryptedSessionKey) continue;
    if (auto id = recipientOf((*packet)->body); id && !anonymous(*id)) ids.push_back(*id);
  }
  return ids;
}

Result<std::vector<pgp::KeyId>> keyIdsOfKeyText(std::string_view keyText) {
  auto octets = decodeKeyText(keyText);
  if (!octets) return std::move(octets).error();
  auto ring = createPublicKeyRing(*octets);
  if (!ring) return std::move(ring).error();
  return ring->keyIds();
}

}  // namespace vevuzezu
