#pragma once
// A key of the profile this system's own keys use, read and judged once: a version 4
// Ed25519 primary key with one user ID and its self-certification, and Curve25519 ECDH
// subkeys with their binding signatures. Self-signatures are verified when the key is
// read; what depends on the clock (creation and expiry against a reference time) is
// judged at every use from the times kept here.
//
// Anything else (other algorithms, several user IDs, revocations, direct-key signatures,
// signing subkeys, expiring self-signatures, protected secrets) is not read here: such
// keys go to the general OpenPGP path, which is the reference this reader agrees with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/native/signature.hpp"

namespace vevuzezu::pgp {

// Key flags.
inline constexpr uint8_t kFlagSign = 0x02;
inline constexpr uint8_t kFlagEncryptCommunications = 0x04;
inline constexpr uint8_t kFlagEncryptStorage = 0x08;

// A point of either curve as an MPI (key packets, the ephemeral key of a session key
// packet): its bit count, then 0x40 and the 32 octets of the point.
inline constexpr size_t kPointBits = 263;
inline constexpr uint8_t kPointPrefix = 0x40;

// Secret octets wiped when dropped.
struct KeySecret {
  KeySecret() = default;
  KeySecret(const KeySecret&) = delete;
  KeySecret& operator=(const KeySecret&) = delete;
  ~KeySecret();
  std::array<uint8_t, 64> octets{};  // Ed25519: seed || public point; X25519: the scalar
};

struct EcdhSubkey {
  Point point{};  // X25519 public key
  Fingerprint fingerprint{};
  KeyId id{};
  uint32_t created = 0;
  uint32_t expiresAfter = 0;  // 0 = never
  uint8_t flags = 0;
  uint32_t bindingCreated = 0;
  uint8_t kdfHash = 0;
  uint8_t kdfCipher = 0;              // key-wrap cipher (AES-128, -192, -256)
  std::unique_ptr<KeySecret> scalar;  // little-endian X25519 scalar; null in a public key
};

struct NativeKey {
  Point point{};  // Ed25519 public key
  Fingerprint fingerprint{};
  KeyId id{};
  uint32_t created = 0;
  uint32_t expiresAfter = 0;  // 0 = never
  uint8_t flags = 0;
  uint32_t certificationCreated = 0;
  bool prefersAes256 = false;
  std::vector<EcdhSubkey> subkeys;
  std::unique_ptr<KeySecret> signingKey;  // libsodium's 64-octet Ed25519 secret key, or null

  bool mayVerify() const { return (flags & kFlagSign) != 0; }
  // Whether the key is created and unexpired at `t`.
  bool liveAt(uint64_t t) const;
};

// Reads `octets` as one transferable key of the profile; with `secret`, the secret parts
// are read too (unprotected, checksums right, matching their public points). nullopt when
// the key is outside the profile or any of its self-signatures does not verify or is
// created after `now`.
std::optional<NativeKey> readNativeKey(std::string_view octets, bool secret, uint64_t now);

}  // namespace vevuzezu::pgp
