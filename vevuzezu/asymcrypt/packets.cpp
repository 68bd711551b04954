/*
 * Serializes OpenPGP packets, MPIs and signature subpackets by appending to the caller's string,
 * which is never cleared. Packet headers and subpackets share appendLength, and all numbers go out
 * big-endian through appendU16 and appendU32.
 */
#include "vevuzezu/asymcrypt/packets.hpp"

namespace vevuzezu::pgp {
namespace {

// The length forms that packet headers and signature subpackets share.
void appendLength(std::string& out, size_t len) {
  // 191 is written as BF and 192 as C0 00; 1723 gives 1531 after subtracting 192, hence C5 FB. The
  // limit of 8383 gives DF FF, so the first octet stays below 224, where partial lengths begin in
  // packet headers.
  if (len < 192) {
    out += static_cast<char>(len);
  } else if (len < 8384) {
    size_t v = len - 192;
    out += static_cast<char>((v >> 8) + 192);
    out += static_cast<char>(v & 0xff);
  } else {
    // 8384 is written as FF 00 00 20 C0.
    out += static_cast<char>(0xff);
    appendU32(out, static_cast<uint32_t>(len));
  }
}

}  // namespace

void appendU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void appendU32(std::string& out, uint32_t v) {
  appendU16(out, static_cast<uint16_t>(v >> 16));
  appendU16(out, static_cast<uint16_t>(v & 0xffff));
}

void appendPacket(std::string& out, PacketTag tag, std::string_view body) {
  appendPacketHeader(out, tag, body.size());
  out.append(body);
}

void appendPacketHeader(std::string& out, PacketTag tag, size_t length) {
  out += static_cast<char>(newFormatOctet(tag));
  appendLength(out, length);
}

void appendMpi(std::string& out, std::string_view bigEndian) {
  size_t skip = 0;
  while (skip < bigEndian.size() && bigEndian[skip] == '\0') ++skip;
  std::string_view magnitude = bigEndian.substr(skip);
  uint16_t bits = 0;
  if (!magnitude.empty()) {
    auto top = static_cast<uint8_t>(magnitude[0]);
    int topBits = 0;
    while (top != 0) {
      ++topBits;
      top >>= 1;
    }
    // Full octets below the top one plus the top one's significant bits: 01 FF has 8 + 1 = 9 bits.
    // Zero is written as a count of 0 with no octets.
    bits = static_cast<uint16_t>((magnitude.size() - 1) * 8 + topBits);
  }
  appendU16(out, bits);
  out.append(magnitude);
}

void appendSubpacket(std::string& out, SubpacketType type, bool critical, std::string_view value) {
  // The length counts the type octet too, so an empty value has length 1.
  appendLength(out, value.size() + 1);
  out += static_cast<char>(static_cast<uint8_t>(type) | (critical ? 0x80 : 0));
  out.append(value);
}

// Name and value each have a two-octet length, so neither may exceed 65535 octets.
std::string notationValue(std::string_view name, std::string_view value) {
  std::string out;
  appendU32(out, 0);  // flags: not human-readable
  appendU16(out, static_cast<uint16_t>(name.size()));
  appendU16(out, static_cast<uint16_t>(value.size()));
  out.append(name);
  out.append(value);
  return out;
}

}  // namespace vevuzezu::pgp
