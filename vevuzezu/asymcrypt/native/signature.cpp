#include "vevuzezu/asymcrypt/native/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <bitset>

#include "vevuzezu/asymcrypt/octets.hpp"
#include "vevuzezu/asymcrypt/packet_header.hpp"
#include "vevuzezu/asymcrypt/packets.hpp"

namespace vevuzezu::pgp {
namespace {

// Hashes the general path takes for EdDSA data and key signatures; SHA-224 is left to
// it (too short a digest for the curve, a case it judges on its own).
bool hashTaken(uint8_t algorithm) {
  switch (algorithm) {
    case kHashSha256:
    case kHashSha384:
    case kHashSha512:
    case kHashSha3_256:
    case kHashSha3_512:
      return true;
    default:
      return false;
  }
}

// One MPI of at most 32 octets into `out`, left-padded. False when malformed or longer.
bool readScalarMpi(std::string_view body, size_t& pos, uint8_t* out) {
  if (body.size() - pos < 2) return false;
  const size_t bits = bigEndian(body, pos, 2);
  const size_t len = (bits + 7) / 8;
  pos += 2;
  if (len > 32 || len > body.size() - pos) return false;
  std::fill(out, out + 32, 0);
  std::copy(body.begin() + static_cast<std::ptrdiff_t>(pos),
            body.begin() + static_cast<std::ptrdiff_t>(pos + len), out + (32 - len));
  pos += len;
  return true;
}

bool validNotation(std::string_view value) {
  if (value.size() < 8) return false;
  const size_t nameLen = bigEndian(value, 4, 2);
  const size_t valueLen = bigEndian(value, 6, 2);
  return 8 + nameLen + valueLen == value.size();
}

// Walks one subpacket area. Every type seen is recorded in `seen` so that a repeat can be
// refused; notations may repeat.
bool readArea(std::string_view area, bool hashed, SignatureUse use, Ed25519Signature& sig,
              std::bitset<128>& seen) {
  size_t pos = 0;
  while (pos < area.size()) {
    const auto length = readSubpacketLength(area, pos);
    if (!length) return false;
    const size_t len = *length;
    if (len == 0 || len > area.size() - pos) return false;
    const uint8_t typeOctet = at(area, pos);
    const auto type = static_cast<SubpacketType>(typeOctet & 0x7f);
    const bool critical = (typeOctet & kSubpacketCritical) != 0;
    const std::string_view value = area.substr(pos + 1, len - 1);
    pos += len;

    if (type != SubpacketType::notation) {
      if (seen.test(typeOctet & 0x7f)) return false;
      seen.set(typeOctet & 0x7f);
    }
    switch (type) {
      case SubpacketType::issuerKeyId: {
        if (value.size() != 8) return false;
        KeyId id{};
        std::copy(value.begin(), value.end(), id.begin());
        sig.issuer = id;
        continue;
      }
      case SubpacketType::issuerFingerprint: {
        if (value.size() != 21 || at(value, 0) != 4) return false;
        Fingerprint fp{};
        std::copy(value.begin() + 1, value.end(), fp.begin());
        sig.issuerFingerprint = fp;
        continue;
      }
      default:
        break;
    }
    // Everything else counts only in the hashed area.
    if (!hashed) return false;
    switch (type) {
      case SubpacketType::creationTime:
        if (value.size() != 4) return false;
        sig.created = bigEndian(value, 0, 4);
        break;
      case SubpacketType::signatureExpiration:
        if (value.size() != 4) return false;
        sig.expiresAfter = bigEndian(value, 0, 4);
        // A self-signature that expires is judged by the general path.
        if (use == SignatureUse::selfSignature && sig.expiresAfter != 0) return false;
        break;
      case SubpacketType::notation:
        if (critical || !validNotation(value)) return false;
        break;
      case SubpacketType::keyExpiration:
        if (use != SignatureUse::selfSignature || value.size() != 4) return false;
        sig.keyExpiresAfter = bigEndian(value, 0, 4);
        break;
      case SubpacketType::keyFlags:
        if (use != SignatureUse::selfSignature || value.empty()) return false;
        sig.keyFlags = at(value, 0);
        break;
      case SubpacketType::preferredSymmetric:
        if (use != SignatureUse::selfSignature || critical) return false;
        sig.prefersAes256 = value.find(static_cast<char>(kCipherAes256)) != std::string_view::npos;
        break;
      case SubpacketType::preferredHash:
      case SubpacketType::preferredCompression:
      case SubpacketType::keyServerPreferences:
      case SubpacketType::preferredAead:
        if (use != SignatureUse::selfSignature || critical) return false;
        break;
      case SubpacketType::primaryUserId:
      case SubpacketType::features:
        if (use != SignatureUse::selfSignature || critical || value.empty()) return false;
        if (type == SubpacketType::primaryUserId && value.size() != 1) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Ed25519Signature> readEd25519Signature(std::string_view body, SignatureUse use) {
  if (body.size() < 6 || at(body, 0) != 4 || at(body, 2) != kAlgoEddsa) return std::nullopt;
  Ed25519Signature sig;
  sig.type = at(body, 1);
  sig.hashAlgorithm = at(body, 3);
  if (!hashTaken(sig.hashAlgorithm)) return std::nullopt;
  const size_t hashedLen = bigEndian(body, 4, 2);
  if (body.size() < 6 + hashedLen + 2) return std::nullopt;
  sig.hashedPart = body.substr(0, 6 + hashedLen);
  const size_t unhashedAt = 6 + hashedLen;
  const size_t unhashedLen = bigEndian(body, unhashedAt, 2);
  if (body.size() < unhashedAt + 2 + unhashedLen + 2) return std::nullopt;

  std::bitset<128> seen;
  if (!readArea(body.substr(6, hashedLen), true, use, sig, seen) || !seen.test(2))
    return std::nullopt;
  const auto hashedIssuer = sig.issuer;
  const auto hashedFingerprint = sig.issuerFingerprint;
  seen.reset();
  if (!readArea(body.substr(unhashedAt + 2, unhashedLen), false, use, sig, seen))
    return std::nullopt;
  // An unhashed issuer that contradicts the hashed one is left to the general path.
  if (hashedIssuer && sig.issuer != hashedIssuer) return std::nullopt;
  if (hashedFingerprint && sig.issuerFingerprint != hashedFingerprint) return std::nullopt;

  size_t pos = unhashedAt + 2 + unhashedLen;
  sig.left16 = {at(body, pos), at(body, pos + 1)};
  pos += 2;
  if (!readScalarMpi(body, pos, sig.value.data()) ||
      !readScalarMpi(body, pos, sig.value.data() + 32) || pos != body.size())
    return std::nullopt;
  return sig;
}

void hashTrailer(Digest& hash, std::string_view hashedPart) {
  hash.update(hashedPart);
  const auto n = static_cast<uint32_t>(hashedPart.size());
  const uint8_t trailer[6] = {4,
                              0xff,
                              static_cast<uint8_t>(n >> 24),
                              static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n)};
  hash.update(trailer, sizeof trailer);
}

bool verifyEd25519(Digest& hash, const Ed25519Signature& sig, const Point& point) {
  DigestBytes digest{};
  const size_t size = hash.size();
  hash.finish(digest);
  if (digest[0] != sig.left16[0] || digest[1] != sig.left16[1]) return false;
  return crypto_sign_verify_detached(sig.value.data(), digest.data(), size, point.data()) == 0;
}

void hashKeyBody(Digest& hash, std::string_view publicBody) {
  const auto n = static_cast<uint16_t>(publicBody.size());
  const uint8_t head[3] = {0x99, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  hash.update(head, sizeof head);
  hash.update(publicBody);
}

}  // namespace vevuzezu::pgp
