#include "vevuzezu/asymcrypt/native/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <bitset>
#include <tuple>

#include "vevuzezu/asymcrypt/cursor.hpp"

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
bool readScalarMpi(Cursor& c, uint8_t* out) {
  const auto mpi = c.mpi();
  if (!mpi || mpi->magnitude.size() > 32) return false;
  std::fill(out, out + 32, 0);
  std::copy(mpi->magnitude.begin(), mpi->magnitude.end(), out + (32 - mpi->magnitude.size()));
  return true;
}

// Flags, name length, value length, name, value: nothing missing, nothing after.
bool validNotation(std::string_view value) {
  Cursor c(value);
  c.u32();
  const auto nameLength = c.u16();
  const auto valueLength = c.u16();
  return valueLength && c.take(*nameLength) && c.take(*valueLength) && c.atEnd();
}

// A subpacket value that is exactly one number of four octets.
std::optional<uint32_t> onlyU32(std::string_view value) {
  Cursor c(value);
  const auto v = c.u32();
  if (!c.atEnd()) return std::nullopt;
  return v;
}

// Walks one subpacket area. Every type seen is recorded in `seen` so that a repeat can be
// refused; notations may repeat.
bool readArea(std::string_view area, bool hashed, SignatureUse use, Ed25519Signature& sig,
              std::bitset<128>& seen) {
  Cursor c(area);
  while (!c.atEnd()) {
    const auto subpacket = c.subpacket();
    if (!subpacket) return false;
    const uint8_t typeOctet = subpacket->typeOctet;
    const auto type = subpacket->type();
    const bool critical = subpacket->critical();
    const std::string_view value = subpacket->value;
    Cursor v(value);

    if (type != SubpacketType::notation) {
      if (seen.test(typeOctet & 0x7f)) return false;
      seen.set(typeOctet & 0x7f);
    }
    switch (type) {
      case SubpacketType::issuerKeyId: {
        const auto id = v.array<8>();
        if (!id || !v.atEnd()) return false;
        sig.issuer = *id;
        continue;
      }
      case SubpacketType::issuerFingerprint: {
        const auto version = v.u8();
        const auto fp = v.array<std::tuple_size_v<Fingerprint>>();
        if (!fp || !v.atEnd() || *version != 4) return false;
        sig.issuerFingerprint = *fp;
        continue;
      }
      default:
        break;
    }
    // Everything else counts only in the hashed area.
    if (!hashed) return false;
    switch (type) {
      case SubpacketType::creationTime: {
        const auto created = onlyU32(value);
        if (!created) return false;
        sig.created = *created;
        break;
      }
      case SubpacketType::signatureExpiration: {
        const auto expiresAfter = onlyU32(value);
        if (!expiresAfter) return false;
        sig.expiresAfter = *expiresAfter;
        // A self-signature that expires is judged by the general path.
        if (use == SignatureUse::selfSignature && sig.expiresAfter != 0) return false;
        break;
      }
      case SubpacketType::notation:
        if (critical || !validNotation(value)) return false;
        break;
      case SubpacketType::keyExpiration: {
        const auto expiresAfter = onlyU32(value);
        if (use != SignatureUse::selfSignature || !expiresAfter) return false;
        sig.keyExpiresAfter = *expiresAfter;
        break;
      }
      case SubpacketType::keyFlags: {
        const auto flags = v.u8();
        if (use != SignatureUse::selfSignature || !flags) return false;
        sig.keyFlags = *flags;
        break;
      }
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
      case SubpacketType::features: {
        const auto first = v.u8();
        if (use != SignatureUse::selfSignature || critical || !first) return false;
        if (type == SubpacketType::primaryUserId && !v.atEnd()) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Ed25519Signature> readEd25519Signature(const SignatureHeader& header,
                                                     SignatureUse use) {
  if (header.version != 4 || header.publicKeyAlgorithm != kAlgoEddsa) return std::nullopt;
  Ed25519Signature sig;
  sig.type = header.type;
  sig.hashAlgorithm = header.hashAlgorithm;
  if (!hashTaken(sig.hashAlgorithm)) return std::nullopt;
  sig.hashedPart = header.hashedPart;

  std::bitset<128> seen;
  if (!readArea(header.hashedArea, true, use, sig, seen) || !seen.test(2)) return std::nullopt;
  const auto hashedIssuer = sig.issuer;
  const auto hashedFingerprint = sig.issuerFingerprint;
  seen.reset();
  if (!readArea(header.unhashedArea, false, use, sig, seen)) return std::nullopt;
  // An unhashed issuer that contradicts the hashed one is left to the general path.
  if (hashedIssuer && sig.issuer != hashedIssuer) return std::nullopt;
  if (hashedFingerprint && sig.issuerFingerprint != hashedFingerprint) return std::nullopt;

  Cursor c(header.value);
  const auto left16 = c.array<2>();
  if (!left16 || !readScalarMpi(c, sig.value.data()) || !readScalarMpi(c, sig.value.data() + 32) ||
      !c.atEnd())
    return std::nullopt;
  sig.left16 = *left16;
  return sig;
}

std::optional<Ed25519Signature> readEd25519Signature(std::string_view body, SignatureUse use) {
  auto header = readSignatureHeader(body);
  if (!header) return std::nullopt;
  return readEd25519Signature(*header, use);
}

// Must come after the signed content. The length covers hashedPart alone, not these six octets: 35
// octets give 04 FF 00 00 00 23.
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

// The Ed25519 message is the digest itself, not the signed content, so just the `size` octets of
// the digest are passed on. The left 16 bits are a cheap first test that rejects most mismatches
// before the curve arithmetic; they prove nothing alone.
bool verifyEd25519(Digest& hash, const Ed25519Signature& sig, const Point& point) {
  DigestBytes digest{};
  const size_t size = hash.size();
  hash.finish(digest);
  if (digest[0] != sig.left16[0] || digest[1] != sig.left16[1]) return false;
  return crypto_sign_verify_detached(sig.value.data(), digest.data(), size, point.data()) == 0;
}

// The length prefix has two octets, so the body may hold at most 65535. A 51-octet body is
// preceded by 99 00 33.
void hashKeyBody(Digest& hash, std::string_view publicBody) {
  const auto n = static_cast<uint16_t>(publicBody.size());
  const uint8_t head[3] = {0x99, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  hash.update(head, sizeof head);
  hash.update(publicBody);
}

}  // namespace vevuzezu::pgp
