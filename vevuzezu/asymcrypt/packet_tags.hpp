#pragma once
// OpenPGP packet tags (RFC 4880, section 4.3) and signature subpacket types (5.2.3.1): the
// one list of each that the packet writers, the packet readers and the key checks share.

#include <cstdint>

namespace vevuzezu::pgp {

// Packet tags. A reader keeps whatever number a header carries (0 to 63), known or not.
enum class PacketTag : uint8_t {
  kPublicKeyEncryptedSessionKey = 1,
  kSignature = 2,
  kSymmetricKeyEncryptedSessionKey = 3,
  kOnePassSignature = 4,
  kSecretKey = 5,
  kPublicKey = 6,
  kSecretSubkey = 7,
  kCompressedData = 8,
  kSymmetricallyEncryptedData = 9,
  kMarker = 10,
  kLiteralData = 11,
  kTrust = 12,
  kUserId = 13,
  kPublicSubkey = 14,
  kUserAttribute = 17,
  kSymEncryptedIntegrityProtectedData = 18,
  kModificationDetectionCode = 19,
};

// Signature subpacket types.
enum class SubpacketType : uint8_t {
  kCreationTime = 2,
  kSignatureExpiration = 3,
  kKeyExpiration = 9,
  kPreferredSymmetric = 11,
  kIssuerKeyId = 16,
  kNotation = 20,
  kPreferredHash = 21,
  kPreferredCompression = 22,
  kKeyServerPreferences = 23,
  kPrimaryUserId = 25,
  kKeyFlags = 27,
  kFeatures = 30,
  kIssuerFingerprint = 33,
  kPreferredAead = 34,
};

// The first octet of a new-format header (bits 7 and 6 set), and the tag in the first
// octet of either header format.
constexpr uint8_t newFormatOctet(PacketTag tag) { return 0xC0 | static_cast<uint8_t>(tag); }
constexpr PacketTag newFormatTag(uint8_t first) { return static_cast<PacketTag>(first & 0x3f); }
constexpr PacketTag oldFormatTag(uint8_t first) {
  return static_cast<PacketTag>((first >> 2) & 0x0f);
}

}  // namespace vevuzezu::pgp
