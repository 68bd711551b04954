#pragma once
// Version 4 Ed25519 signatures as the native path reads, checks and writes them. The
// reader takes only signatures whose every subpacket it understands the way the general
// OpenPGP path does (a short list with exact lengths); anything else is "not ours" and
// goes to the general path.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/native/digest.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/asymcrypt/sha1.hpp"

namespace vevuzezu::pgp {

using Fingerprint = Sha1Digest;
using Point = std::array<uint8_t, 32>;

// Which signatures a reading is for: the subpackets allowed differ.
enum class SignatureUse { data, selfSignature };

struct Ed25519Signature {
  uint8_t type = 0;
  uint8_t hashAlgorithm = 0;
  std::string_view hashedPart;  // version octet through the hashed area: what is hashed
  std::array<uint8_t, 2> left16{};
  std::array<uint8_t, 64> value{};  // R || S, each left-padded to 32 octets
  uint32_t created = 0;
  uint32_t expiresAfter = 0;  // signature expiration, seconds after creation; 0 = never
  std::optional<KeyId> issuer;
  std::optional<Fingerprint> issuerFingerprint;
  // Self-signatures only:
  std::optional<uint32_t> keyExpiresAfter;  // key expiration, seconds after key creation
  std::optional<uint8_t> keyFlags;          // first octet of the key flags
  bool prefersAes256 = false;               // preferred ciphers list AES-256
};

// Reads a signature packet taken apart by readSignatureHeader. nullopt for anything
// outside the native profile: not version 4, not EdDSA, a hash under 256 bits or
// unknown, a subpacket not on the list of `use`, a subpacket of the wrong length or given
// twice, a critical one we do not know, a missing creation time, or R or S longer than
// 32 octets.
std::optional<Ed25519Signature> readEd25519Signature(const SignatureHeader& header,
                                                     SignatureUse use);
// The same from the packet body.
std::optional<Ed25519Signature> readEd25519Signature(std::string_view body, SignatureUse use);

// Adds the signature's hashed part and the version 4 trailer to `hash`.
void hashTrailer(Digest& hash, std::string_view hashedPart);

// Finishes `hash` and checks the left 16 bits and the Ed25519 value under `point`.
bool verifyEd25519(Digest& hash, const Ed25519Signature& sig, const Point& point);

// Hashes a key packet body the way key signatures cover it (0x99, two-octet length).
void hashKeyBody(Digest& hash, std::string_view publicBody);

}  // namespace vevuzezu::pgp
