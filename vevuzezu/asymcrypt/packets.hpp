#pragma once
// Writing OpenPGP packets (RFC 4880 / RFC 9580 wire format): new-format packet headers,
// MPIs, signature subpackets. All functions append to a caller's buffer, so a caller that
// holds secret octets can reserve once and wipe one buffer when done.

#include <cstdint>
#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/openpgp_constants.hpp"

namespace vevuzezu::pgp {

// Notation name of the randomizing salt: a name in the user namespace (name@domain), so
// no implementation gives it a meaning; written not critical and not human-readable.
inline constexpr std::string_view kSaltNotationName = "salt@kestosrv";

void appendU16(std::string& out, uint16_t v);
void appendU32(std::string& out, uint32_t v);

// A packet with a new-format header: 0xC0 | tag, then a one-, two- or five-octet length.
void appendPacket(std::string& out, PacketTag tag, std::string_view body);
// The header alone, for a body of `length` octets that the caller appends.
void appendPacketHeader(std::string& out, PacketTag tag, size_t length);

// An MPI: two-octet bit count, then the magnitude without leading zero octets.
void appendMpi(std::string& out, std::string_view bigEndian);

// One signature subpacket: length (of type and value), type octet with bit 7 set when
// critical, value.
void appendSubpacket(std::string& out, SubpacketType type, bool critical, std::string_view value);

// The value of a notation data subpacket with flags 0 (not human-readable).
std::string notationValue(std::string_view name, std::string_view value);

}  // namespace vevuzezu::pgp
