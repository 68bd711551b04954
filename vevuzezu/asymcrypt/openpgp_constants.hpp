#pragma once
// The numbers and identifiers of OpenPGP (RFC 4880, RFC 6637 and the EdDSA draft) that
// this library speaks: packet tags, signature subpacket types, algorithm numbers and curve
// identifiers. The one list of each that the packet writers, the packet readers, the key
// checks and the native path share.

#include <array>
#include <cstdint>
#include <string_view>

namespace vevuzezu::pgp {

// Packet tags. A reader keeps whatever number a header carries (0 to 63), known or not.
enum class PacketTag : uint8_t {
  publicKeyEncryptedSessionKey = 1,
  signature = 2,
  symmetricKeyEncryptedSessionKey = 3,
  onePassSignature = 4,
  secretKey = 5,
  publicKey = 6,
  secretSubkey = 7,
  compressedData = 8,
  symmetricallyEncryptedData = 9,
  marker = 10,
  literalData = 11,
  trust = 12,
  userId = 13,
  publicSubkey = 14,
  userAttribute = 17,
  symEncryptedIntegrityProtectedData = 18,
  modificationDetectionCode = 19,
  aeadEncryptedData = 20,
};

// Signature subpacket types.
enum class SubpacketType : uint8_t {
  creationTime = 2,
  signatureExpiration = 3,
  keyExpiration = 9,
  preferredSymmetric = 11,
  issuerKeyId = 16,
  notation = 20,
  preferredHash = 21,
  preferredCompression = 22,
  keyServerPreferences = 23,
  primaryUserId = 25,
  keyFlags = 27,
  features = 30,
  issuerFingerprint = 33,
  preferredAead = 34,
};

// A key ID: the last eight octets of a version 4 fingerprint.
using KeyId = std::array<uint8_t, 8>;

// The flag on a subpacket's type octet that marks it critical.
inline constexpr uint8_t kSubpacketCritical = 0x80;

// Public-key algorithm numbers.
inline constexpr uint8_t kAlgoEcdh = 18;
inline constexpr uint8_t kAlgoEddsa = 22;

// Symmetric cipher numbers.
inline constexpr uint8_t kCipherAes128 = 7;
inline constexpr uint8_t kCipherAes192 = 8;
inline constexpr uint8_t kCipherAes256 = 9;

// Hash algorithm numbers.
inline constexpr uint8_t kHashSha1 = 2;
inline constexpr uint8_t kHashSha256 = 8;
inline constexpr uint8_t kHashSha384 = 9;
inline constexpr uint8_t kHashSha512 = 10;
inline constexpr uint8_t kHashSha224 = 11;
inline constexpr uint8_t kHashSha3_256 = 12;
inline constexpr uint8_t kHashSha3_512 = 14;

// Compression algorithm numbers.
inline constexpr uint8_t kCompressionNone = 0;
inline constexpr uint8_t kCompressionZip = 1;
inline constexpr uint8_t kCompressionZlib = 2;

// Curve identifiers: the DER contents of the OID, without the length octet that precedes
// them in key packets and in the ECDH key-derivation input.
inline constexpr std::string_view kOidEd25519{"\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01",
                                              9};  // 1.3.6.1.4.1.11591.15.1
inline constexpr std::string_view kOidCurve25519{"\x2B\x06\x01\x04\x01\x97\x55\x01\x05\x01",
                                                 10};  // 1.3.6.1.4.1.3029.1.5.1

// The first octet of a new-format header (bits 7 and 6 set), and the tag in the first
// octet of either header format.
constexpr uint8_t newFormatOctet(PacketTag tag) { return 0xC0 | static_cast<uint8_t>(tag); }
constexpr PacketTag newFormatTag(uint8_t first) { return static_cast<PacketTag>(first & 0x3f); }
constexpr PacketTag oldFormatTag(uint8_t first) {
  return static_cast<PacketTag>((first >> 2) & 0x0f);
}
constexpr PacketTag packetTag(uint8_t first) {
  return (first & 0x40) ? newFormatTag(first) : oldFormatTag(first);
}

}  // namespace vevuzezu::pgp
