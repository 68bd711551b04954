// The one decoder of OpenPGP length encodings, at the boundaries of each encoding and on
// input that ends inside a header: both packet readers stand on it.

#include "vevuzezu/asymcrypt/packet_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using vevuzezu::pgp::BodyLength;
using vevuzezu::pgp::PacketTag;
using vevuzezu::pgp::readPacketHeader;
using vevuzezu::pgp::readSubpacketLength;
using Kind = BodyLength::Kind;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

struct HeaderCase {
  const char* name;
  std::string octets;
  std::optional<Kind> kind;  // nullopt: no header can be read
  size_t length = 0;
  size_t headerSize = 0;
};

TEST(PacketHeader, DecodesEveryLengthEncodingAndRefusesTruncatedHeaders) {
  const std::vector<HeaderCase> cases = {
      {"new, one octet", bytes({0xCB, 191}), Kind::definite, 191, 2},
      {"new, two octets, smallest", bytes({0xCB, 192, 0}), Kind::definite, 192, 3},
      {"new, two octets, largest", bytes({0xCB, 223, 255}), Kind::definite, 8383, 3},
      {"new, five octets", bytes({0xCB, 255, 0, 1, 0, 0}), Kind::definite, 65536, 6},
      {"new, partial", bytes({0xCB, 233}), Kind::partial, 512, 2},
      {"old, one octet", bytes({0xAC, 7}), Kind::definite, 7, 2},
      {"old, two octets", bytes({0xAD, 1, 2}), Kind::definite, 258, 3},
      {"old, four octets", bytes({0xAE, 0, 1, 0, 0}), Kind::definite, 65536, 5},
      {"old, indeterminate", bytes({0xAF}), Kind::indeterminate, 0, 1},
      {"empty", "", std::nullopt},
      {"not a header", bytes({0x4B, 1}), std::nullopt},
      {"new, no length", bytes({0xCB}), std::nullopt},
      {"new, two octets cut", bytes({0xCB, 192}), std::nullopt},
      {"new, five octets cut", bytes({0xCB, 255, 0, 1, 0}), std::nullopt},
      {"old, four octets cut", bytes({0xAE, 0, 1, 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = readPacketHeader(c.octets);
    ASSERT_EQ(h.has_value(), c.kind.has_value());
    if (!h) continue;
    EXPECT_EQ(h->tag, PacketTag::literalData);
    EXPECT_EQ(h->length.kind, *c.kind);
    EXPECT_EQ(h->length.value, c.length);
    EXPECT_EQ(h->size, c.headerSize);
  }
}

TEST(PacketHeader, SubpacketLengthsAtEachBoundary) {
  struct Case {
    std::string area;
    std::optional<size_t> length;
    size_t next = 0;
  };
  const std::vector<Case> cases = {
      {bytes({191}), 191, 1},        {bytes({192, 0}), 192, 2},
      {bytes({254, 255}), 16319, 2}, {bytes({255, 0, 0, 1, 0}), 256, 5},
      {bytes({192}), std::nullopt},  {bytes({255, 0, 0, 1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.area));
    size_t pos = 0;
    EXPECT_EQ(readSubpacketLength(c.area, pos), c.length);
    if (c.length) {
      EXPECT_EQ(pos, c.next);
    }
  }
}

}  // namespace
