#pragma once
// A small reader of OpenPGP packet framing and signature packets. librnp and the native
// path verify the cryptography; this reader chooses, for both, which signature is
// verified (the first one whose issuer is a signing key of the sender) and refuses weak
// hashes before any work is done.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// A signature packet taken apart once: version, type, algorithms and, for version 4, its
// subpacket areas. The check that picks a signature, the key readers and the native
// verifier all start from this; none decodes the packet's layout again.
struct SignatureHeader {
  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t publicKeyAlgorithm = 0;
  uint8_t hashAlgorithm = 0;
  // Version 4: the version octet through the hashed area (what the hash covers after the
  // signed data), and the two subpacket areas. Empty for version 3.
  std::string_view hashedPart;
  std::string_view hashedArea;
  std::string_view unhashedArea;
  // What follows: the left 16 bits of the digest, then the algorithm's MPIs (unchecked).
  std::string_view value;
};

// Reads the framing of a version 4 signature packet body.
Result<SignatureHeader> readSignatureHeader(std::string_view body);

// The parts of a signature packet that decide whether and how it is checked.
struct SignatureInfo : SignatureHeader {
  std::optional<KeyId> issuer;    // issuer key ID (v3 body, or subpacket 16 of v4)
  bool criticalNotation = false;  // a notation data subpacket marked critical
  // Read for self-signatures of keys:
  uint32_t creationTime = 0;
  bool primaryUserId = false;
  std::vector<uint8_t> preferredCiphers;
};

// Parses the body of a signature packet of version 3 or 4.
Result<SignatureInfo> parseSignature(std::string_view body);

// The signature a detached signature is checked by, and its packet.
struct PickedSignature {
  Packet packet;
  SignatureInfo info;
};

// Reads the packets of a detached signature in order and picks the first whose issuer
// key ID is one of `signers`. Fails at once on a packet that is not a signature, does not
// parse, names no issuer or uses a hash that isAllowedSignatureHash refuses, and when no
// packet matches; the packets after the one picked are not read.
Result<PickedSignature> pickSignature(std::string_view signature, std::span<const KeyId> signers);

// Hash algorithms a data signature may use: SHA-224, SHA-256, SHA-384, SHA-512, SHA3-256
// and SHA3-512. SHA-1, MD5 and RIPEMD-160 are not among them.
bool isAllowedSignatureHash(uint8_t algorithm);

// Key ID from librnp's hex form; nullopt when `hex` is not 16 hex digits.
std::optional<KeyId> keyIdFromHex(std::string_view hex);

}  // namespace vevuzezu::pgp
