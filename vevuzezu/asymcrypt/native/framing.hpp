#pragma once
// Packet framing as the native envelope reads it: old and new headers, definite and
// partial body lengths. Stricter than the standard on purpose: whatever this reader
// turns down goes to the general OpenPGP path, which then decides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/openpgp_constants.hpp"

namespace vevuzezu::pgp {

// One packet of a stream; its body may come in several pieces (partial body lengths).
struct FramedPacket {
  PacketTag tag{};
  std::vector<std::string_view> pieces;  // the body, in order
  size_t size = 0;                       // octets in all pieces together

  // The body as one view when it came in one piece.
  std::optional<std::string_view> whole() const;
  // The body copied into `out` (appended).
  void appendTo(std::string& out) const;
};

// Takes the next packet off the front of `rest`. nullopt when the framing is outside
// what the native path takes: a truncated header or body, an indeterminate length, a
// partial length on a packet other than literal, compressed or integrity-protected data,
// or a first partial piece under 512 octets.
std::optional<FramedPacket> takePacket(std::string_view& rest);

}  // namespace vevuzezu::pgp
