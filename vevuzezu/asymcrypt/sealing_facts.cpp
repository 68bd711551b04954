#include "vevuzezu/asymcrypt/sealing_facts.hpp"

#include <sodium.h>

#include <algorithm>

#include "vevuzezu/asymcrypt/cursor.hpp"
#include "vevuzezu/asymcrypt/native/digest.hpp"
#include "vevuzezu/asymcrypt/openpgp_constants.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/asymcrypt/packet_header.hpp"

namespace vevuzezu {
namespace {

using pgp::PacketTag;

// Octets of the encrypted data packet that the digest covers: the version octet and the
// first cipher blocks.
constexpr std::size_t kCovered = 64;

// SHA-256 over `domain` then `data`, its first 16 octets. On OpenSSL (pgp::Digest), which
// runs on the processor's SHA instructions where there are any (libsodium's SHA-256 is
// portable code, several times slower); libsodium's gives the same digest if OpenSSL fails.
std::string digestOf(std::string_view domain, std::string_view data) {
  if (auto sha256 = pgp::Digest::create(pgp::kHashSha256)) {
    sha256->update(domain);
    sha256->update(data);
    pgp::DigestBytes full;
    if (sha256->finish(full)) return std::string(reinterpret_cast<const char*>(full.data()), 16);
  }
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
  using Kind = pgp::BodyLength::Kind;
  const auto header = pgp::readPacketHeader(rest);
  if (!header) return std::nullopt;
  pgp::Cursor c(rest, header->size);
  std::optional<pgp::BodyLength> len = header->length;
  std::string out;
  for (bool firstPiece = true;; firstPiece = false) {
    if (!firstPiece) len = c.newFormatLength();
    if (!len) return std::nullopt;
    // Old format, indeterminate length: the body is the rest of the input.
    const auto piece = len->kind == Kind::indeterminate ? std::optional<std::string_view>(c.rest())
                                                        : c.take(len->value);
    if (!piece) return std::nullopt;
    out.append(piece->substr(0, want - out.size()));
    if (len->kind != Kind::partial || out.size() >= want) return out;
  }
}

std::optional<std::uint32_t> earliestSignatureTime(std::string_view signature) {
  std::optional<std::uint32_t> earliest;
  std::string_view rest = signature;
  for (;;) {
    auto next = pgp::readPacket(rest);
    if (!next || !*next) return earliest;
    if ((*next)->tag != PacketTag::signature) continue;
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
    const auto next = pgp::peekPacketTag(rest);
    if (!next) return facts;  // unreadable
    const auto tag = *next;
    if (tag == PacketTag::publicKeyEncryptedSessionKey ||
        tag == PacketTag::symmetricKeyEncryptedSessionKey || tag == PacketTag::marker) {
      auto skipped = pgp::readPacket(rest);
      if (!skipped || !*skipped) return facts;
      continue;
    }
    // Integrity-protected data, AEAD-protected data (20), or the unprotected kind.
    if (tag == PacketTag::symEncryptedIntegrityProtectedData ||
        tag == PacketTag::symmetricallyEncryptedData || tag == PacketTag::aeadEncryptedData) {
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
