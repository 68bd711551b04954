#pragma once
// Decoding of packet headers and subpacket lengths: the one reader of OpenPGP length
// encodings. It checks every octet it reads against the input; what a packet reader then
// accepts (partial or indeterminate lengths, and the bounds of the body) is its own policy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vevuzezu/asymcrypt/openpgp_constants.hpp"

namespace vevuzezu::pgp {

// A body length as a header writes it.
struct BodyLength {
  enum class Kind : uint8_t { definite, partial, indeterminate };
  size_t value = 0;  // octets; for indeterminate, 0 (the body runs to the end of the input)
  Kind kind = Kind::definite;
};

// A packet header: the tag, the length of the body (or of its first piece) and the
// octets the header takes.
struct PacketHeader {
  PacketTag tag{};
  BodyLength length;
  size_t size = 0;
};

// True when `first` can begin a packet header (bit 7 set).
constexpr bool isPacketStart(uint8_t first) { return (first & 0x80) != 0; }

// The new-format length at `pos` of `s`, moving `pos` past it; nullopt when truncated.
std::optional<BodyLength> readNewFormatLength(std::string_view s, size_t& pos);

// The tag of the packet at the front of `s`, read from its first octet alone; nullopt when
// `s` is empty or does not begin with a packet header.
std::optional<PacketTag> peekPacketTag(std::string_view s);

// The header at the front of `s`, of either format; nullopt when `s` is empty, does not
// begin with a packet header, or ends inside the header.
std::optional<PacketHeader> readPacketHeader(std::string_view s);

// The length of the subpacket at `pos` of a subpacket area, moving `pos` past the length
// octets; nullopt when truncated. The caller checks the length against the area.
std::optional<size_t> readSubpacketLength(std::string_view area, size_t& pos);

}  // namespace vevuzezu::pgp
