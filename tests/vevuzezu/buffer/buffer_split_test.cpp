/*
 * Checks how a buffer is cut into numbered packets and that the pieces can be put together again.
 * Small cases pin the exact bytes, a sweep over part counts strips the headers and rejoins the
 * shares, and further cases pin the error texts. Buffers hold counting bytes, so a lost or shifted
 * share shows up as a mismatch. The signed minimum helper is tested at the end.
 */
#include "vevuzezu/buffer/buffer_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vevuzezu {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Buffer of n bytes 0, 1, 2, ... (mod 256).
std::string counting(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

struct SplitCase {
  const char* name;
  size_t len;
  uint8_t parts;
  std::vector<std::string> packets;
};

// Packet 0 starts with its number and the part count, later ones with their number alone. The
// expected shares follow a stride of len / parts + 1: ten into three gives 4, 4 and 2 bytes, and
// three into three gives 2, 1 and 0.
TEST(BufferSplit, PacketsHaveHeadersAndStridedShares) {
  const std::vector<SplitCase> cases = {
      {"ten into three",
       10,
       3,
       {bytes({0, 3, 0, 1, 2, 3}), bytes({1, 4, 5, 6, 7}), bytes({2, 8, 9})}},
      {"eight into four: last packet header only",
       8,
       4,
       {bytes({0, 4, 0, 1, 2}), bytes({1, 3, 4, 5}), bytes({2, 6, 7}), bytes({3})}},
      {"one into one", 1, 1, {bytes({0, 1, 0})}},
      {"exact division leaves an empty last packet",
       6,
       2,
       {bytes({0, 2, 0, 1, 2, 3}), bytes({1, 4, 5})}},
      {"equal length and parts", 3, 3, {bytes({0, 3, 0, 1}), bytes({1, 2}), bytes({2})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BufferSplit(counting(c.len), c.parts);
    ASSERT_TRUE(got.ok()) << got.error().what();
    EXPECT_EQ(*got, c.packets);
  }
}

TEST(BufferSplit, SharesReassembleForEveryPartCount) {
  // Whatever the count, joining the shares in packet order gives back the buffer, and
  // every packet carries its number.
  for (size_t len : {255u, 256u, 1000u, 2953u}) {
    const std::string buffer = counting(len * 7);
    // The counter is an int because a uint8_t could never exceed 255 and the loop would not end.
    // The shortest length is 255, so no count here is larger than its buffer.
    for (int parts = 1; parts <= 255; ++parts) {
      auto got = BufferSplit(buffer.substr(0, len), static_cast<uint8_t>(parts));
      ASSERT_TRUE(got.ok()) << len << "/" << parts << ": " << got.error().what();
      ASSERT_EQ(got->size(), static_cast<size_t>(parts));
      ASSERT_EQ((*got)[0].substr(0, 2), bytes({0, parts}));
      std::string joined = (*got)[0].substr(2);
      for (int k = 1; k < parts; ++k) {
        // The cast matters from packet 128 on, where a signed char would compare as negative.
        ASSERT_EQ(static_cast<uint8_t>((*got)[k][0]), k);
        joined += (*got)[k].substr(1);
      }
      ASSERT_EQ(joined, buffer.substr(0, len)) << len << "/" << parts;
    }
  }
}

// Parts may equal the length but not exceed it. Zero parts has its own message, which also wins
// when the buffer is empty.
TEST(BufferSplit, Errors) {
  const struct {
    size_t len;
    uint8_t parts;
    const char* text;
  } cases[] = {
      {0, 1, "too many parts(1) for buffer len(0)"},
      {3, 4, "too many parts(4) for buffer len(3)"},
      {254, 255, "too many parts(255) for buffer len(254)"},
      {0, 0, "cannot split a buffer into 0 parts"},
      {10, 0, "cannot split a buffer into 0 parts"},
  };
  for (const auto& c : cases) {
    auto got = BufferSplit(counting(c.len), c.parts);
    ASSERT_FALSE(got.ok()) << c.len << "/" << int(c.parts);
    EXPECT_EQ(got.error().what(), c.text);
  }
}

TEST(Min, SmallerOfTwoSigned) {
  EXPECT_EQ(min(3, 5), 3);
  EXPECT_EQ(min(5, 3), 3);
  EXPECT_EQ(min(-1, 0), -1);
  EXPECT_EQ(min(INT64_MIN, INT64_MAX), INT64_MIN);
}

}  // namespace
}  // namespace vevuzezu
