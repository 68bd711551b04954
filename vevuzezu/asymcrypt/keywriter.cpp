#include "vevuzezu/asymcrypt/keywriter.hpp"

#include <sodium.h>

#include "vevuzezu/asymcrypt/packets.hpp"

namespace vevuzezu::pgp {
namespace {

constexpr uint8_t kSigPositiveCertification = 0x13;
constexpr uint8_t kSigSubkeyBinding = 0x18;
// ECDH key-derivation parameters: size 3, reserved 1, SHA-512, AES-256 key wrap.
constexpr std::string_view kKdfSha512Aes256 = "\x03\x01\x0A\x09";
constexpr size_t kSaltSize = 16;

std::string_view asView(const Point& p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// Native points travel as an MPI of 0x40 followed by the 32 octets.
void appendPrefixedPoint(std::string& out, const Point& p) {
  // An MPI does not keep leading zero bits. The fixed first octet 0x40 has seven significant bits,
  // so the number has 7 + 256 = 263 bits whatever the point is, and zeros at the start of the
  // point survive.
  std::string prefixed(1, '\x40');
  prefixed.append(asView(p));
  appendMpi(out, prefixed);
}

std::string publicBody(uint32_t created, uint8_t algo, std::string_view oid, const Point& point) {
  std::string body;
  body += '\x04';
  appendU32(body, created);
  body += static_cast<char>(algo);
  body += static_cast<char>(oid.size());
  body.append(oid);
  appendPrefixedPoint(body, point);
  return body;
}

// The key packet as signatures hash it: 0x99, two-octet length, body.
void appendHashedKey(std::string& out, std::string_view body) {
  // Used for fingerprints as well as signatures. The bodies built here are 51 octets for the
  // primary key and 56 for the subkey, well within the two-octet length.
  out += '\x99';
  appendU16(out, static_cast<uint16_t>(body.size()));
  out.append(body);
}

void clamp(Secret32& scalar) {
  // Brings the scalar into the X25519 form: the low three bits and the top bit cleared, bit 254
  // set. Applying it again changes nothing.
  scalar.data()[0] &= 248;
  scalar.data()[31] &= 127;
  scalar.data()[31] |= 64;
}

std::string saltNotation() {
  std::string salt(kSaltSize, '\0');
  // Fresh random octets at each call, so two signatures over the same key data still hash
  // different input.
  randombytes_buf(salt.data(), salt.size());
  return notationValue(kSaltNotationName, salt);
}

// Makes a version 4 EdDSA signature over `signedData` (the key and user ID or subkey
// octets as RFC 4880 5.2.4 prescribes) and returns the packet body. `sk` is libsodium's
// 64-octet Ed25519 secret key.
Result<std::string> sign(uint8_t type, std::string_view hashedSubpackets,
                         std::string_view signedData, const unsigned char* sk) {
  if (hashedSubpackets.size() > 0xffff) return Error("hashed subpackets too long");
  std::string hashedPart;
  hashedPart += '\x04';
  hashedPart += static_cast<char>(type);
  hashedPart += static_cast<char>(kAlgoEddsa);
  hashedPart += static_cast<char>(kHashSha256);
  appendU16(hashedPart, static_cast<uint16_t>(hashedSubpackets.size()));
  hashedPart.append(hashedSubpackets);

  std::string trailer = "\x04\xFF";
  appendU32(trailer, static_cast<uint32_t>(hashedPart.size()));

  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto update = [&st](std::string_view s) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  update(signedData);
  update(hashedPart);
  update(trailer);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);

  unsigned char sig[crypto_sign_BYTES];
  if (crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk) != 0) {
    return Error("Ed25519 signing failed");
  }
  std::string body = hashedPart;
  appendU16(body, 0);  // empty unhashed area
  body += static_cast<char>(digest[0]);
  body += static_cast<char>(digest[1]);
  appendMpi(body, {reinterpret_cast<const char*>(sig), 32});       // R
  appendMpi(body, {reinterpret_cast<const char*>(sig + 32), 32});  // S
  return body;
}

// Secret key packet body: public body, usage 0 (unprotected), the secret MPI and the
// checksum over the MPI's octets.
void appendSecretBody(std::string& out, std::string_view publicBody, std::string_view secretMpi) {
  out.append(publicBody);
  out += '\0';
  // Marked after the usage octet, so the checksum covers the MPI with its two length octets and
  // nothing before it. A secret of value 1 is written as 00 01 01 and sums to 2.
  size_t mpiStart = out.size();
  appendMpi(out, secretMpi);
  uint32_t sum = 0;
  for (size_t i = mpiStart; i < out.size(); ++i) sum += static_cast<unsigned char>(out[i]);
  appendU16(out, static_cast<uint16_t>(sum & 0xffff));
}

void wipe(std::string& s) {
  // Zeroed before clear, which by itself only resets the length; sodium_memzero is not optimised
  // away.
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// Guards both serializers, so that a default-constructed or half-built key is not written out.
Status checkComplete(const Ed25519Key& key) {
  if (key.userId.empty()) return Error("key has no user ID");
  if (key.certification.empty() || key.binding.empty()) {
    return Error("key carries no self-signatures");
  }
  return {};
}

}  // namespace

Secret32::~Secret32() { sodium_memzero(octets_.data(), octets_.size()); }

std::string primaryPublicBody(const Ed25519Key& key) {
  return publicBody(key.created, kAlgoEddsa, kOidEd25519, key.primaryPoint);
}

std::string subkeyPublicBody(const Ed25519Key& key) {
  // The derivation parameters belong to the public key, so they must enter the binding signature
  // as well as the packet.
  std::string body = publicBody(key.created, kAlgoEcdh, kOidCurve25519, key.subkeyPoint);
  body.append(kKdfSha512Aes256);
  return body;
}

Sha1Digest fingerprintOf(std::string_view publicBody) {
  std::string hashed;
  appendHashedKey(hashed, publicBody);
  return sha1(hashed);
}

std::string keyIdOf(const Sha1Digest& fingerprint) {
  // The last 8 of the 20 fingerprint octets, positions 12 to 19, as raw bytes and not hex.
  return {reinterpret_cast<const char*>(fingerprint.data()) + 12, 8};
}

Result<Ed25519Key> generateKey(uint32_t created, std::string_view userId) {
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  auto secrets = std::make_unique<KeySecrets>();
  randombytes_buf(secrets->primarySeed.data(), 32);
  randombytes_buf(secrets->subkeyScalar.data(), 32);
  return buildKey(created, userId, std::move(secrets));
}

Result<Ed25519Key> buildKey(uint32_t created, std::string_view userId,
                            std::unique_ptr<KeySecrets> secrets) {
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  if (!secrets) return Error("no secret material");
  if (userId.empty()) return Error("empty user ID");

  Ed25519Key key;
  key.created = created;
  key.userId = userId;
  clamp(secrets->subkeyScalar);
  if (crypto_scalarmult_base(key.subkeyPoint.data(), secrets->subkeyScalar.data()) != 0) {
    return Error("X25519 public key derivation failed");
  }
  struct SignKey {
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    ~SignKey() { sodium_memzero(sk, sizeof sk); }
  } signKey;
  if (crypto_sign_seed_keypair(key.primaryPoint.data(), signKey.sk, secrets->primarySeed.data()) !=
      0) {
    return Error("Ed25519 key derivation failed");
  }

  const std::string primaryBody = primaryPublicBody(key);
  const Sha1Digest fpr = fingerprintOf(primaryBody);
  const std::string keyId = keyIdOf(fpr);
  std::string created4;
  appendU32(created4, created);
  std::string issuerFpr(1, '\x04');
  issuerFpr.append(reinterpret_cast<const char*>(fpr.data()), fpr.size());

  std::string certSubpackets;
  appendSubpacket(certSubpackets, SubpacketType::creationTime, true, created4);
  appendSubpacket(certSubpackets, SubpacketType::preferredSymmetric, false, "\x09\x07");
  appendSubpacket(certSubpackets, SubpacketType::issuerKeyId, false, keyId);
  appendSubpacket(certSubpackets, SubpacketType::notation, false, saltNotation());
  appendSubpacket(certSubpackets, SubpacketType::preferredHash, false, "\x08");
  appendSubpacket(certSubpackets, SubpacketType::preferredCompression, false,
                  std::string_view("\x00\x02", 2));
  appendSubpacket(certSubpackets, SubpacketType::primaryUserId, false, "\x01");
  appendSubpacket(certSubpackets, SubpacketType::keyFlags, true, "\x03");
  appendSubpacket(certSubpackets, SubpacketType::features, false, "\x01");
  appendSubpacket(certSubpackets, SubpacketType::issuerFingerprint, false, issuerFpr);

  std::string certified;
  appendHashedKey(certified, primaryBody);
  certified += '\xB4';
  appendU32(certified, static_cast<uint32_t>(key.userId.size()));
  certified.append(key.userId);
  auto certification = sign(kSigPositiveCertification, certSubpackets, certified, signKey.sk);
  if (!certification) return Error::wrap("user ID certification", certification.error());
  key.certification = std::move(*certification);

  std::string bindSubpackets;
  appendSubpacket(bindSubpackets, SubpacketType::creationTime, true, created4);
  appendSubpacket(bindSubpackets, SubpacketType::issuerKeyId, false, keyId);
  appendSubpacket(bindSubpackets, SubpacketType::notation, false, saltNotation());
  appendSubpacket(bindSubpackets, SubpacketType::keyFlags, true, "\x0C");
  appendSubpacket(bindSubpackets, SubpacketType::issuerFingerprint, false, issuerFpr);

  std::string bound;
  appendHashedKey(bound, primaryBody);
  appendHashedKey(bound, subkeyPublicBody(key));
  auto binding = sign(kSigSubkeyBinding, bindSubpackets, bound, signKey.sk);
  if (!binding) return Error::wrap("subkey binding", binding.error());
  key.binding = std::move(*binding);

  key.secrets = std::move(secrets);
  return key;
}

// Copies everything but the secrets. The signatures stay valid, as they cover public octets only.
Ed25519Key publicPart(const Ed25519Key& key) {
  Ed25519Key pub;
  pub.created = key.created;
  pub.primaryPoint = key.primaryPoint;
  pub.subkeyPoint = key.subkeyPoint;
  pub.userId = key.userId;
  pub.certification = key.certification;
  pub.binding = key.binding;
  return pub;
}

Result<std::string> serializePublicKey(const Ed25519Key& key) {
  if (auto st = checkComplete(key); !st) return st.error();
  std::string out;
  appendPacket(out, PacketTag::publicKey, primaryPublicBody(key));
  appendPacket(out, PacketTag::userId, key.userId);
  appendPacket(out, PacketTag::signature, key.certification);
  appendPacket(out, PacketTag::publicSubkey, subkeyPublicBody(key));
  appendPacket(out, PacketTag::signature, key.binding);
  return out;
}

Result<std::string> serializeSecretKey(const Ed25519Key& key) {
  if (auto st = checkComplete(key); !st) return st.error();
  if (!key.secrets) return Error("key holds no secret material");

  // Every buffer that sees a secret octet is sized up front (no reallocation leaves a copy
  // behind) and wiped before it is dropped.
  std::string primary, subkey, reversed;
  primary.reserve(256);
  subkey.reserve(256);
  reversed.reserve(32);
  appendSecretBody(primary, primaryPublicBody(key), key.secrets->primarySeed.view());
  // The legacy Curve25519 format stores the scalar as a big-endian MPI, that is the native
  // little-endian octets reversed.
  std::string_view scalar = key.secrets->subkeyScalar.view();
  reversed.assign(scalar.rbegin(), scalar.rend());
  appendSecretBody(subkey, subkeyPublicBody(key), reversed);
  wipe(reversed);

  std::string out;
  out.reserve(primary.size() + subkey.size() + key.userId.size() + key.certification.size() +
              key.binding.size() + 64);
  appendPacket(out, PacketTag::secretKey, primary);
  appendPacket(out, PacketTag::userId, key.userId);
  appendPacket(out, PacketTag::signature, key.certification);
  appendPacket(out, PacketTag::secretSubkey, subkey);
  appendPacket(out, PacketTag::signature, key.binding);
  wipe(primary);
  wipe(subkey);
  return out;
}

}  // namespace vevuzezu::pgp
