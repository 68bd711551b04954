#pragma once
// A test-side OpenPGP packet reader, written apart from the key writer so that tests check
// the written octets against the wire format rather than against the writer's own code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevuzezu::testing {

struct RawPacket {
  int tag = 0;
  bool newFormat = false;
  std::string body;
};

// Splits octets into packets; nullopt when a header or length runs past the end or uses
// partial lengths (which no key packet may use).
inline std::optional<std::vector<RawPacket>> readPackets(std::string_view in) {
  std::vector<RawPacket> out;
  size_t pos = 0;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  while (pos < in.size()) {
    uint8_t ctb = u8(pos++);
    if ((ctb & 0x80) == 0) return std::nullopt;
    RawPacket p;
    size_t len = 0;
    if (ctb & 0x40) {
      p.newFormat = true;
      p.tag = ctb & 0x3f;
      if (pos >= in.size()) return std::nullopt;
      uint8_t first = u8(pos++);
      if (first < 192) {
        len = first;
      } else if (first < 224) {
        if (pos >= in.size()) return std::nullopt;
        len = (size_t{first} - 192) * 256 + u8(pos++) + 192;
      } else if (first == 255) {
        if (pos + 4 > in.size()) return std::nullopt;
        len = size_t{u8(pos)} << 24 | size_t{u8(pos + 1)} << 16 | size_t{u8(pos + 2)} << 8 |
              u8(pos + 3);
        pos += 4;
      } else {
        return std::nullopt;
      }
    } else {
      p.tag = (ctb >> 2) & 0x0f;
      int lenType = ctb & 3;
      if (lenType == 3) return std::nullopt;
      size_t n = size_t{1} << lenType;
      if (pos + n > in.size()) return std::nullopt;
      for (size_t i = 0; i < n; ++i) len = len << 8 | u8(pos + i);
      pos += n;
    }
    if (len > in.size() - pos) return std::nullopt;
    p.body = std::string(in.substr(pos, len));
    pos += len;
    out.push_back(std::move(p));
  }
  return out;
}

struct Subpacket {
  int type = 0;
  bool critical = false;
  std::string value;
};

struct SignatureBody {
  int version = 0;
  int type = 0;
  int pkAlgo = 0;
  int hashAlgo = 0;
  std::vector<Subpacket> hashed;
  std::string unhashed;
  std::string hashPrefix;
  std::vector<std::string> mpis;  // magnitudes
};

// Reads an MPI at `pos`; nullopt when it overruns or its bit count does not match the
// magnitude (a leading zero octet, or a wrong top bit).
inline std::optional<std::string> readMpi(std::string_view in, size_t& pos) {
  if (pos + 2 > in.size()) return std::nullopt;
  size_t bits = size_t{static_cast<uint8_t>(in[pos])} << 8 | static_cast<uint8_t>(in[pos + 1]);
  pos += 2;
  size_t n = (bits + 7) / 8;
  if (pos + n > in.size()) return std::nullopt;
  std::string m(in.substr(pos, n));
  pos += n;
  if (n > 0) {
    auto top = static_cast<uint8_t>(m[0]);
    size_t topBits = 0;
    while (top) {
      ++topBits;
      top >>= 1;
    }
    if ((n - 1) * 8 + topBits != bits) return std::nullopt;
  }
  return m;
}

inline std::optional<std::vector<Subpacket>> readSubpackets(std::string_view area) {
  std::vector<Subpacket> out;
  size_t pos = 0;
  while (pos < area.size()) {
    auto first = static_cast<uint8_t>(area[pos++]);
    size_t len = first;
    if (first >= 192 && first < 255) {
      if (pos >= area.size()) return std::nullopt;
      len = (size_t{first} - 192) * 256 + static_cast<uint8_t>(area[pos++]) + 192;
    } else if (first == 255) {
      return std::nullopt;  // not used for anything this small
    }
    if (len == 0 || len > area.size() - pos) return std::nullopt;
    auto t = static_cast<uint8_t>(area[pos]);
    out.push_back({t & 0x7f, (t & 0x80) != 0, std::string(area.substr(pos + 1, len - 1))});
    pos += len;
  }
  return out;
}

inline std::optional<SignatureBody> readSignature(std::string_view b) {
  if (b.size() < 6) return std::nullopt;
  SignatureBody s;
  s.version = static_cast<uint8_t>(b[0]);
  s.type = static_cast<uint8_t>(b[1]);
  s.pkAlgo = static_cast<uint8_t>(b[2]);
  s.hashAlgo = static_cast<uint8_t>(b[3]);
  size_t hl = size_t{static_cast<uint8_t>(b[4])} << 8 | static_cast<uint8_t>(b[5]);
  size_t pos = 6;
  if (pos + hl > b.size()) return std::nullopt;
  auto hashed = readSubpackets(b.substr(pos, hl));
  if (!hashed) return std::nullopt;
  s.hashed = std::move(*hashed);
  pos += hl;
  if (pos + 2 > b.size()) return std::nullopt;
  size_t ul = size_t{static_cast<uint8_t>(b[pos])} << 8 | static_cast<uint8_t>(b[pos + 1]);
  pos += 2;
  if (pos + ul + 2 > b.size()) return std::nullopt;
  s.unhashed = std::string(b.substr(pos, ul));
  pos += ul;
  s.hashPrefix = std::string(b.substr(pos, 2));
  pos += 2;
  while (pos < b.size()) {
    auto m = readMpi(b, pos);
    if (!m) return std::nullopt;
    s.mpis.push_back(std::move(*m));
  }
  return s;
}

inline std::string hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace vevuzezu::testing
