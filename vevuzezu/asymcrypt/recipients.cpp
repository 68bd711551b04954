#include "vevuzezu/asymcrypt/recipients.hpp"

#include <algorithm>

#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/octets.hpp"
#include "vevuzezu/asymcrypt/openpgp_constants.hpp"
#include "vevuzezu/asymcrypt/publickeyring.hpp"

namespace vevuzezu {
namespace {

using pgp::PacketTag;

constexpr std::uint8_t kV3 = 3;
constexpr std::uint8_t kV6 = 6;
constexpr std::size_t kV4FingerprintOctets = 20;
constexpr std::size_t kV6FingerprintOctets = 32;

using pgp::at;

bool anonymous(const pgp::KeyId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// The recipient named by the body of one session key packet, if any.
std::optional<pgp::KeyId> recipientOf(std::string_view body) {
  pgp::KeyId id{};
  if (body.empty()) return std::nullopt;
  if (at(body, 0) == kV3) {
    if (body.size() < 1 + id.size()) return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = at(body, 1 + i);
    return id;
  }
  if (at(body, 0) != kV6 || body.size() < 2) return std::nullopt;
  // A length octet, then the key's version and its fingerprint (absent: anonymous).
  const std::size_t length = at(body, 1);
  if (length < 1 || body.size() < 2 + length) return std::nullopt;
  const std::uint8_t keyVersion = at(body, 2);
  const std::string_view fingerprint = body.substr(3, length - 1);
  if (keyVersion == 4 && fingerprint.size() == kV4FingerprintOctets) {
    // Version 4: the ID is the fingerprint's last eight octets.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = at(fingerprint, 12 + i);
    return id;
  }
  if (keyVersion == 6 && fingerprint.size() == kV6FingerprintOctets) {
    // Version 6: its first eight.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = at(fingerprint, i);
    return id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<pgp::KeyId> sessionKeyRecipients(std::string_view message) {
  std::vector<pgp::KeyId> ids;
  std::string_view rest = message;
  while (!rest.empty() && (at(rest, 0) & 0x80) != 0) {
    const auto tag = pgp::packetTag(at(rest, 0));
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
