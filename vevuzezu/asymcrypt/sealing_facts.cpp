#include "vevuzezu/asymcrypt/sealing_facts.hpp"

#include <sodium.h>

#include <algorithm>

#include "vevuzezu/asymcrypt/openpgp_constants.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

namespace vevuzezu {
namespace {

using pgp::PacketTag;

// Octets of the encrypted data packet that the digest covers: the version octet and the
// first cipher blocks.
constexpr std::size_t kCovered = 64;

std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::string digestOf(std::string_view domain, std::string_view data) {
  unsigned char full[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(domain.data()),
                            domain.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto_hash_sha256_final(&st, full);
  return std::string(reinterpret_cast<const char*>(full), 16);
}

// The first `want` octets of the body of the packet at the front of `rest`, through any
// length form (partial lengths included); nullopt when the framing is broken.
std::optional<std::string> leadingBody(std::string_view rest, std::size_t want) {
  if (rest.empty()) return std::nullopt;
  const std::uint8_t first = at(rest, 0);
  std::size_t pos = 1;
  std::string out;
  if ((first & 0x40) == 0) {
    // Old format: one definite length or the rest of the input.
    const int lengthType = first & 3;
    std::size_t len = rest.size() - pos;
    if (lengthType != 3) {
      const std::size_t n = std::size_t{1} << lengthType;
      if (rest.size() - pos < n) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | at(rest, pos + i);
      pos += n;
    }
    if (len > rest.size() - pos) return std::nullopt;
    return std::string(rest.substr(pos, std::min(len, want)));
  }
  for (;;) {
    if (pos >= rest.size()) return std::nullopt;
    const std::uint8_t b = at(rest, pos++);
    std::size_t len = 0;
    bool partial = false;
    if (b < 192) {
      len = b;
    } else if (b < 224) {
      if (pos >= rest.size()) return std::nullopt;
      len = ((b - 192u) << 8) + at(rest, pos++) + 192u;
    } else if (b == 255) {
      if (rest.size() - pos < 4) return std::nullopt;
      for (int i = 0; i < 4; ++i) len = len << 8 | at(rest, pos + i);
      pos += 4;
    } else {
      len = std::size_t{1} << (b & 0x1f);
      partial = true;
    }
    if (len > rest.size() - pos) return std::nullopt;
    out.append(rest.substr(pos, std::min(len, want - out.size())));
    pos += len;
    if (!partial || out.size() >= want) return out;
  }
}

std::optional<std::uint32_t> earliestSignatureTime(std::string_view signature) {
  std::optional<std::uint32_t> earliest;
  std::string_view rest = signature;
  for (;;) {
    auto next = pgp::readPacket(rest);
    if (!next || !*next) return earliest;
    if ((*next)->tag != PacketTag::kSignature) continue;
    auto info = pgp::parseSignature((*next)->body);
    if (!info || info->creationTime == 0) continue;
    earliest = std::min(earliest.value_or(info->creationTime), info->creationTime);
  }
}

}  // namespace

SealingFacts readSealingFacts(std::string_view message, std::string_view signature) {
  SealingFacts facts;
  facts.signedAt = earliestSignatureTime(signature);
  std::string_view rest = message;
  for (;;) {
    if (rest.empty() || (at(rest, 0) & 0x80) == 0) return facts;  // unreadable
    const std::uint8_t first = at(rest, 0);
    const auto tag = (first & 0x40) ? pgp::newFormatTag(first) : pgp::oldFormatTag(first);
    if (tag == PacketTag::kPublicKeyEncryptedSessionKey ||
        tag == PacketTag::kSymmetricKeyEncryptedSessionKey || tag == PacketTag::kMarker) {
      auto skipped = pgp::readPacket(rest);
      if (!skipped || !*skipped) return facts;
      continue;
    }
    // Integrity-protected data, AEAD-protected data (20), or the unprotected kind.
    if (tag == PacketTag::kSymEncryptedIntegrityProtectedData ||
        tag == PacketTag::kSymmetricallyEncryptedData || static_cast<int>(tag) == 20) {
      auto covered = leadingBody(rest, kCovered);
      if (!covered) return facts;
      covered->insert(covered->begin(), static_cast<char>(tag));
      facts.kind = SealingFacts::Kind::encrypted;
      facts.digest = digestOf("kestosrv sealing v1", *covered);
      return facts;
    }
    facts.kind = SealingFacts::Kind::unencrypted;
    return facts;
  }
}

std::string plaintextSealingDigest(std::string_view plaintext) {
  return digestOf("kestosrv plaintext v1", plaintext);
}

}  // namespace vevuzezu
