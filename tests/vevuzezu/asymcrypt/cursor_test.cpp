// The cursor every packet reader stands on: each read at the exact end of its input and
// one octet short of it, lengths that claim more than is there, and the rule that a short
// read empties every read after it (readers check only their last field).

#include "vevuzezu/asymcrypt/cursor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using vevuzezu::pgp::Cursor;
using vevuzezu::pgp::SubpacketType;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// One read, its result as text ("" for an empty optional) so one table holds every kind.
struct ReadCase {
  const char* name;
  std::string data;
  std::function<std::optional<std::string>(Cursor&)> read;
  std::optional<std::string> expected;
  size_t offsetAfter;
};

std::optional<std::string> number(std::optional<uint32_t> v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

std::optional<std::string> view(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

TEST(Cursor, EachReadTakesWhatIsThereAndNothingBeyond) {
  const auto u8 = [](Cursor& c) { return number(c.u8()); };
  const auto u16 = [](Cursor& c) { return number(c.u16()); };
  const auto u32 = [](Cursor& c) { return number(c.u32()); };
  const auto take3 = [](Cursor& c) { return view(c.take(3)); };
  const auto field8 = [](Cursor& c) { return view(c.field8()); };
  const auto field16 = [](Cursor& c) { return view(c.field16()); };
  const auto mpi = [](Cursor& c) -> std::optional<std::string> {
    auto m = c.mpi();
    if (!m) return std::nullopt;
    return std::to_string(m->bits) + ":" + std::string(m->magnitude);
  };
  const std::vector<ReadCase> cases = {
      {"u8", bytes({0xfe}), u8, "254", 1},
      {"u8 at the end", "", u8, std::nullopt, 0},
      {"u16 big-endian", bytes({0x01, 0x02}), u16, "258", 2},
      {"u16 one short", bytes({0x01}), u16, std::nullopt, 0},
      {"u32 big-endian", bytes({0xff, 0, 0, 1}), u32, "4278190081", 4},
      {"u32 one short", bytes({0, 0, 1}), u32, std::nullopt, 0},
      {"take exactly what is left", "abc", take3, "abc", 3},
      {"take one more than is left", "ab", take3, std::nullopt, 0},
      {"one-octet length, field to the end", bytes({2, 'h', 'i'}), field8, "hi", 3},
      {"one-octet length, empty field", bytes({0}), field8, "", 1},
      {"one-octet length beyond the input", bytes({3, 'h', 'i'}), field8, std::nullopt, 1},
      {"two-octet length", bytes({0, 2, 'h', 'i', 'x'}), field16, "hi", 4},
      {"two-octet length beyond the input", bytes({1, 0, 'h'}), field16, std::nullopt, 2},
      {"MPI of 9 bits takes two octets", bytes({0, 9, 1, 0xff}), mpi, "9:\x01\xff", 4},
      {"MPI of 0 bits is empty", bytes({0, 0}), mpi, "0:", 2},
      {"MPI longer than the input", bytes({0, 17, 1, 2}), mpi, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cursor cursor(c.data);
    EXPECT_EQ(c.read(cursor), c.expected);
    EXPECT_EQ(cursor.failed(), !c.expected.has_value());
    EXPECT_EQ(cursor.offset(), c.offsetAfter);
  }
}

TEST(Cursor, AShortReadEmptiesEveryLaterRead) {
  // Three octets: the four-octet read fails; the octets it left must not be read as the
  // fields that follow it.
  const std::string data = bytes({1, 2, 3});
  Cursor c(data);
  EXPECT_FALSE(c.u32());
  EXPECT_TRUE(c.failed());
  EXPECT_FALSE(c.u8());
  EXPECT_FALSE(c.take(0));
  EXPECT_FALSE(c.subpacket());
  EXPECT_FALSE(c.newFormatLength());
  EXPECT_EQ(c.rest(), "");
}

TEST(Cursor, WalksSubpacketsAndRefusesLengthsTheAreaCannotHold) {
  // Creation time (critical), then an issuer key ID written with the five-octet length.
  const std::string area =
      bytes({5, 0x82, 0, 0, 0, 7, 0xff, 0, 0, 0, 9, 16, 1, 2, 3, 4, 5, 6, 7, 8});
  Cursor c(area);
  auto first = c.subpacket();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), SubpacketType::creationTime);
  EXPECT_TRUE(first->critical());
  EXPECT_EQ(first->value, bytes({0, 0, 0, 7}));
  auto second = c.subpacket();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type(), SubpacketType::issuerKeyId);
  EXPECT_FALSE(second->critical());
  EXPECT_EQ(second->value, "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_TRUE(c.atEnd());
  EXPECT_FALSE(c.failed());

  const std::vector<std::string> broken = {
      bytes({0}),                               // no room for the type octet
      bytes({3, 2, 0}),                         // one octet short
      bytes({192}),                             // two-octet length cut
      bytes({255, 0, 0, 0, 1}),                 // five-octet length, nothing after it
      bytes({255, 0xff, 0xff, 0xff, 0xff, 2}),  // a length near 4 GiB
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(testing::PrintToString(b));
    Cursor d(b);
    EXPECT_FALSE(d.subpacket());
    EXPECT_TRUE(d.failed());
  }
}

TEST(Cursor, StartsAtAnOffsetAndKeepsWhatItRead) {
  const std::string data = "headbody";
  Cursor c(data, 4);
  EXPECT_EQ(c.left(), 4u);
  EXPECT_EQ(view(c.take(2)), "bo");
  EXPECT_EQ(c.consumed(), "headbo");
  EXPECT_EQ(c.rest(), "dy");
  EXPECT_TRUE(c.atEnd());
  EXPECT_TRUE(Cursor(data, 100).atEnd());
}

}  // namespace
