#pragma once
// What identifies one sealing of a request, read from its envelope after it opened: the
// time its signature says it was made, and a digest that the sender fixed when sealing.
// Anyone who captured a request can re-encode its packet framing (header forms, partial
// lengths, reordered or extra session key packets, unhashed signature subpackets), so
// neither is taken from the envelope's octets as such:
// - the digest covers the encrypted data packet's first octets, found through any
//   framing: its first cipher block is the sender's random prefix under the fresh session
//   key, unique to one sealing, and cannot change without the integrity check failing;
//   two requests sealed separately from the same plaintext in the same second differ.
// - the time is the earliest hashed creation time of any signature packet: an extra
//   packet can only make a request look older, never younger.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vevuzezu {

struct SealingFacts {
  enum class Kind {
    encrypted,    // digest over the encrypted data packet
    unencrypted,  // no encrypted data packet: the caller digests the plaintext
    unreadable,   // the framing could not be followed
  };
  Kind kind = Kind::unreadable;
  std::string digest;  // 16 octets for `encrypted`
  // Earliest creation time of the signature packets; nullopt when none carries one.
  std::optional<std::uint32_t> signedAt;
};

SealingFacts readSealingFacts(std::string_view message, std::string_view signature);

// The digest of an unencrypted request: its plaintext stands for the sealing.
std::string plaintextSealingDigest(std::string_view plaintext);

}  // namespace vevuzezu
