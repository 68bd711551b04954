#pragma once
// A small reader of OpenPGP packet framing and signature packets. librnp verifies the
// cryptography; this reader lets us choose which signature it verifies (the first one
// whose issuer is in the sender's ring) and refuse weak hashes before any work is done.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/openpgp_constants.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu::pgp {

struct Packet {
  PacketTag tag{};
  std::string_view body;  // packet contents, without the header
  std::string_view raw;   // header and contents, as found in the input
};

// Takes the next packet off the front of `rest`; nullopt at the end of the input.
Result<std::optional<Packet>> readPacket(std::string_view& rest);

// Splits `octets` into packets. Partial body lengths are refused: key material and
// signatures are never written with them. Fails on a truncated or malformed header.
Result<std::vector<Packet>> readPackets(std::string_view octets);

// The parts of a signature packet that decide whether and how it is checked.
struct SignatureInfo {
  int version = 0;
  uint8_t type = 0;
  uint8_t hashAlgorithm = 0;
  std::optional<KeyId> issuer;    // issuer key ID (v3 body, or subpacket 16 of v4)
  bool criticalNotation = false;  // a notation data subpacket marked critical
  // Read for self-signatures of keys:
  uint32_t creationTime = 0;
  bool primaryUserId = false;
  std::vector<uint8_t> preferredCiphers;
};

// Parses the body of a signature packet of version 3 or 4.
Result<SignatureInfo> parseSignature(std::string_view body);

// Hash algorithms a data signature may use: SHA-224, SHA-256, SHA-384, SHA-512, SHA3-256
// and SHA3-512. SHA-1, MD5 and RIPEMD-160 are not among them.
bool isAllowedSignatureHash(uint8_t algorithm);

// Key ID from librnp's hex form; nullopt when `hex` is not 16 hex digits.
std::optional<KeyId> keyIdFromHex(std::string_view hex);

}  // namespace vevuzezu::pgp
