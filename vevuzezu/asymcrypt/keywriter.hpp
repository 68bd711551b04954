#pragma once
// Writes the one kind of key this system generates: a version 4 OpenPGP key with an EdDSA
// (Ed25519) primary key for certifying and signing, one user ID, and an ECDH (Curve25519)
// subkey for encryption, both in the legacy encodings that RNP, GnuPG and Sequoia all
// read. The self-signatures are made with libsodium's Ed25519 when the key is built;
// serializing never signs again.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/sha1.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu::pgp {

// 32 secret octets, wiped when dropped. Not copyable, so no stray copy outlives the key.
class Secret32 {
 public:
  Secret32() = default;
  Secret32(const Secret32&) = delete;
  Secret32& operator=(const Secret32&) = delete;
  ~Secret32();

  uint8_t* data() { return octets_.data(); }
  const uint8_t* data() const { return octets_.data(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(octets_.data()), octets_.size()};
  }

 private:
  std::array<uint8_t, 32> octets_{};
};

struct KeySecrets {
  Secret32 primarySeed;   // Ed25519 seed (RFC 8032 private key)
  Secret32 subkeyScalar;  // X25519 scalar, clamped, in its native little-endian order
};

using Point = std::array<uint8_t, 32>;

struct Ed25519Key {
  uint32_t created = 0;  // creation time of both keys and both signatures, Unix seconds
  Point primaryPoint{};  // Ed25519 public key
  Point subkeyPoint{};   // X25519 public key (u-coordinate, little-endian)
  std::string userId;
  std::string certification;            // body of the positive certification of the user ID
  std::string binding;                  // body of the subkey binding signature
  std::unique_ptr<KeySecrets> secrets;  // null for a public key
};

// Draws fresh secrets from the system's secure generator and builds the key.
Result<Ed25519Key> generateKey(uint32_t created, std::string_view userId);

// Builds the key around the given secrets: derives both public points and makes the two
// self-signatures (each with 16 fresh random salt octets). The subkey scalar is clamped.
Result<Ed25519Key> buildKey(uint32_t created, std::string_view userId,
                            std::unique_ptr<KeySecrets> secrets);

// The same key without any secret material.
Ed25519Key publicPart(const Ed25519Key& key);

// Bodies of the public key packets, as fingerprints and signatures hash them.
std::string primaryPublicBody(const Ed25519Key& key);
std::string subkeyPublicBody(const Ed25519Key& key);

// Version 4 fingerprint: SHA-1 over 0x99, the two-octet body length and the body.
Sha1Digest fingerprintOf(std::string_view publicBody);
// The key ID: the last eight octets of the fingerprint.
std::string keyIdOf(const Sha1Digest& fingerprint);

// The transferable public key: public key, user ID, certification, public subkey, binding.
Result<std::string> serializePublicKey(const Ed25519Key& key);

// The transferable secret key, unprotected (string-to-key usage 0 and the two-octet
// checksum). The result holds secret octets: the caller wipes it (sodium_memzero).
Result<std::string> serializeSecretKey(const Ed25519Key& key);

}  // namespace vevuzezu::pgp
