#include "vevuzezu/asymcrypt/native/key.hpp"

#include <sodium.h>

#include <algorithm>

#include "vevuzezu/asymcrypt/cursor.hpp"
#include "vevuzezu/asymcrypt/keywriter.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/asymcrypt/packets.hpp"

namespace vevuzezu::pgp {
namespace {

// The range takes in all four certification types, 0x10 to 0x13, not just the positive one.
constexpr uint8_t kSigPositiveCertLow = 0x10;
constexpr uint8_t kSigPositiveCertHigh = 0x13;
constexpr uint8_t kSigSubkeyBinding = 0x18;

// The public fields of a version 4 key packet of the profile.
struct KeyBody {
  // This and secretPart are views into the body given to readKeyBody and must not outlive it.
  std::string_view publicBody;  // the prefix that fingerprints and signatures cover
  uint32_t created = 0;
  uint8_t algorithm = 0;
  Point point{};
  uint8_t kdfHash = 0;
  uint8_t kdfCipher = 0;
  std::string_view secretPart;  // what follows the public fields (secret packets)
};

// message.cpp relies on this check: for any other cipher its keySize gives 0 while its wrapCipher
// falls through to AES-256. The smallest digest taken, 32 octets, still fills an AES-256 key.
bool kdfTaken(uint8_t hash, uint8_t cipher) {
  const bool hashOk = hash == kHashSha256 || hash == kHashSha384 || hash == kHashSha512;
  const bool cipherOk = cipher == 7 || cipher == 8 || cipher == 9;  // AES-128, -192, -256
  return hashOk && cipherOk;
}

std::optional<KeyBody> readKeyBody(std::string_view body, uint8_t algorithm) {
  const std::string_view oid = algorithm == kAlgoEddsa ? kOidEd25519 : kOidCurve25519;
  Cursor c(body);
  const auto version = c.u8();
  const auto created = c.u32();
  const auto keyAlgorithm = c.u8();
  const auto keyOid = c.field8();
  const auto point = c.mpi();
  if (!point || version != 4 || keyAlgorithm != algorithm || keyOid != oid ||
      point->bits != kPointBits)
    return std::nullopt;
  Cursor pointOctets(point->magnitude);
  const auto prefix = pointOctets.u8();
  const auto xy = pointOctets.array<32>();
  if (!xy || prefix != kPointPrefix) return std::nullopt;
  KeyBody k;
  k.algorithm = algorithm;
  k.created = *created;
  k.point = *xy;
  if (algorithm == kAlgoEcdh) {
    // The KDF parameters: their length (3), a reserved 1, the hash and the wrap cipher.
    const auto length = c.u8();
    const auto reserved = c.u8();
    const auto kdfHash = c.u8();
    const auto kdfCipher = c.u8();
    if (!kdfCipher || length != 3 || reserved != 1 || !kdfTaken(*kdfHash, *kdfCipher))
      return std::nullopt;
    k.kdfHash = *kdfHash;
    k.kdfCipher = *kdfCipher;
  }
  k.publicBody = c.consumed();
  k.secretPart = c.rest();
  return k;
}

// The unprotected secret MPI of a key packet, left-padded to 32 octets (big-endian as
// written). False unless the part is exactly: usage 0, one canonical MPI of at most 256
// bits, and its checksum.
bool readSecretMpi(std::string_view part, std::array<uint8_t, 32>& out) {
  Cursor c(part);
  const auto usage = c.u8();
  const auto mpi = c.mpi();
  const auto checksum = c.u16();
  if (!checksum || !c.atEnd() || usage != 0) return false;
  const std::string_view magnitude = mpi->magnitude;
  if (mpi->bits == 0 || magnitude.size() > out.size()) return false;
  const auto top = static_cast<uint8_t>(magnitude.front());
  if (top == 0 || top >> ((mpi->bits - 1) % 8) != 1) return false;  // canonical
  // The checksum covers the MPI as written: bit count, then magnitude.
  uint32_t sum = (mpi->bits >> 8) + (mpi->bits & 0xff);
  for (char octet : magnitude) sum += static_cast<uint8_t>(octet);
  if ((sum & 0xffff) != *checksum) return false;
  out.fill(0);
  std::copy(magnitude.begin(), magnitude.end(),
            out.end() - static_cast<std::ptrdiff_t>(magnitude.size()));
  return true;
}

void identify(std::string_view publicBody, Fingerprint& fp, KeyId& id) {
  fp = fingerprintOf(publicBody);
  std::copy(fp.end() - 8, fp.end(), id.begin());
}

// A self-signature of the key: read, issued by the primary key, and verifying over
// `covered` (the key packets and user ID it binds, hashed by the caller's function).
template <typename Cover>
std::optional<Ed25519Signature> selfSignature(std::string_view body, const NativeKey& key,
                                              Cover cover) {
  auto sig = readEd25519Signature(body, SignatureUse::selfSignature);
  if (!sig || (!sig->issuer && !sig->issuerFingerprint)) return std::nullopt;
  if (sig->issuer && *sig->issuer != key.id) return std::nullopt;
  if (sig->issuerFingerprint && *sig->issuerFingerprint != key.fingerprint) return std::nullopt;
  auto hash = Digest::create(sig->hashAlgorithm);
  if (!hash) return std::nullopt;
  cover(*hash);
  hashTrailer(*hash, sig->hashedPart);
  if (!verifyEd25519(*hash, *sig, key.point)) return std::nullopt;
  return sig;
}

}  // namespace

KeySecret::~KeySecret() { sodium_memzero(octets.data(), octets.size()); }

bool NativeKey::liveAt(uint64_t t) const {
  // The sum is widened because it can pass 32 bits: 4000000000 + 500000000 would wrap to 205032704
  // and look long expired. The expiry second itself no longer counts as live.
  return created <= t && (expiresAfter == 0 || uint64_t{created} + expiresAfter > t);
}

std::optional<NativeKey> readNativeKey(std::string_view octets, bool secret, uint64_t now) {
  if (sodium_init() < 0) return std::nullopt;
  auto packets = readPackets(octets);
  if (!packets || packets->size() < 3) return std::nullopt;
  const auto& p = *packets;

  // The primary key.
  const bool secretPacket = p[0].tag == PacketTag::secretKey;
  if (!secretPacket && p[0].tag != PacketTag::publicKey) return std::nullopt;
  if (secret && !secretPacket) return std::nullopt;
  auto primary = readKeyBody(p[0].body, kAlgoEddsa);
  if (!primary) return std::nullopt;
  if (secretPacket && primary->secretPart.empty()) return std::nullopt;
  if (!secretPacket && !primary->secretPart.empty()) return std::nullopt;
  NativeKey key;
  key.point = primary->point;
  key.created = primary->created;
  identify(primary->publicBody, key.fingerprint, key.id);
  if (secret) {
    std::array<uint8_t, 32> seed{};
    const bool read = readSecretMpi(primary->secretPart, seed);
    key.signingKey = std::make_unique<KeySecret>();
    Point derived{};
    const bool matches =
        read &&
        crypto_sign_seed_keypair(derived.data(), key.signingKey->octets.data(), seed.data()) == 0 &&
        derived == key.point;
    sodium_memzero(seed.data(), seed.size());
    if (!matches) return std::nullopt;
  }

  // One user ID with one self-certification.
  if (p[1].tag != PacketTag::userId || p[2].tag != PacketTag::signature) return std::nullopt;
  const std::string_view uid = p[1].body;
  auto cert = selfSignature(p[2].body, key, [&](Digest& h) {
    hashKeyBody(h, primary->publicBody);
    const auto n = static_cast<uint32_t>(uid.size());
    const uint8_t head[5] = {0xB4, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    h.update(head, sizeof head);
    h.update(uid);
  });
  if (!cert || cert->type < kSigPositiveCertLow || cert->type > kSigPositiveCertHigh ||
      !cert->keyFlags || cert->created < key.created || cert->created > now)
    return std::nullopt;
  key.flags = *cert->keyFlags;
  key.expiresAfter = cert->keyExpiresAfter.value_or(0);
  key.certificationCreated = cert->created;
  key.prefersAes256 = cert->prefersAes256;

  // ECDH subkeys, each with one binding signature.
  for (size_t i = 3; i < p.size(); i += 2) {
    const bool secretSub = p[i].tag == PacketTag::secretSubkey;
    if (secretSub != secretPacket) return std::nullopt;
    if (!secretSub && p[i].tag != PacketTag::publicSubkey) return std::nullopt;
    if (i + 1 >= p.size() || p[i + 1].tag != PacketTag::signature) return std::nullopt;
    auto body = readKeyBody(p[i].body, kAlgoEcdh);
    if (!body || body->secretPart.empty() != !secretSub) return std::nullopt;
    EcdhSubkey sub;
    sub.point = body->point;
    sub.created = body->created;
    sub.kdfHash = body->kdfHash;
    sub.kdfCipher = body->kdfCipher;
    identify(body->publicBody, sub.fingerprint, sub.id);
    if (secret) {
      std::array<uint8_t, 32> written{};
      const bool read = readSecretMpi(body->secretPart, written);
      sub.scalar = std::make_unique<KeySecret>();
      // The legacy Curve25519 form writes the little-endian scalar reversed.
      std::reverse_copy(written.begin(), written.end(), sub.scalar->octets.begin());
      sodium_memzero(written.data(), written.size());
      Point derived{};
      if (!read || crypto_scalarmult_base(derived.data(), sub.scalar->octets.data()) != 0 ||
          derived != sub.point)
        return std::nullopt;
    }
    auto binding = selfSignature(p[i + 1].body, key, [&](Digest& h) {
      hashKeyBody(h, primary->publicBody);
      hashKeyBody(h, body->publicBody);
    });
    if (!binding || binding->type != kSigSubkeyBinding || !binding->keyFlags ||
        binding->created < sub.created || binding->created > now)
      return std::nullopt;
    sub.flags = *binding->keyFlags;
    sub.expiresAfter = binding->keyExpiresAfter.value_or(0);
    sub.bindingCreated = binding->created;
    key.subkeys.push_back(std::move(sub));
  }
  return key;
}

}  // namespace vevuzezu::pgp
