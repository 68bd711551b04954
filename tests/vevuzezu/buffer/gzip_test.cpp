/*
 * Tests gzip compression and its size-limited inverse. Compression must give a fixed header and
 * the same output for the same input; decompression must restore the data within the caller's
 * limit and otherwise return an error. The last test flips bytes across a whole member to see
 * which changes go unnoticed.
 */
#include "vevuzezu/buffer/gzip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vevuzezu {
namespace {

TEST(Gzip, HeaderIsFixed) {
  // Magic, deflate, no flags, time 0, extra flags 2 (level 9), OS 255 (unknown).
  auto gz = gzipCompress("hello hello hello");
  ASSERT_TRUE(gz.ok());
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string expected("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  EXPECT_EQ(gz->substr(0, 10), expected);
}

TEST(Gzip, RoundTripsAndIsDeterministic) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += static_cast<char>((i * 7919) % 251);
  for (const std::string& data : {std::string(), std::string("x"), big}) {
    auto gz = gzipCompress(data);
    ASSERT_TRUE(gz.ok());
    EXPECT_EQ(*gz, *gzipCompress(data));
    // The limit is exactly the data size, so a result that just fits must pass, including zero
    // bytes with a limit of zero.
    auto back = gzipDecompress(*gz, data.size());
    ASSERT_TRUE(back.ok()) << back.error().what();
    EXPECT_EQ(*back, data);
  }
}

TEST(Gzip, BadInputFailsClearly) {
  const std::string zeros(1 << 20, '\0');
  const std::string gz = *gzipCompress(zeros);
  // The truncated case loses 5 of the 8 trailer bytes, so the compressed data is complete but its
  // checksum and size are not.
  const struct {
    const char* name;
    std::string input;
    size_t limit;
    const char* text;
  } cases[] = {
      {"inflates past the limit", gz, zeros.size() - 1, "gzip: data inflates past 1048575 bytes"},
      {"truncated", gz.substr(0, gz.size() - 5), zeros.size(), "gzip: unexpected end of data"},
      {"empty", "", 10, "gzip: unexpected end of data"},
      {"trailing bytes", *gzipCompress("abc") + "zz", 10,
       "gzip: trailing data after the compressed stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = gzipDecompress(c.input, c.limit);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().what(), c.text);
  }
  auto garbage = gzipDecompress("not gzip at all", 100);
  ASSERT_FALSE(garbage.ok());
  // Only the prefix is compared, leaving the rest of the text free.
  EXPECT_EQ(garbage.error().what().rfind("gzip: read: ", 0), 0u) << garbage.error().what();
}

TEST(Gzip, EveryCorruptedByteIsCaughtOrHarmless) {
  // Each single-byte change of a small member either fails cleanly or, where the change
  // hits what the format ignores (the text flag, time, extra flags, OS), still decodes to
  // the original.
  const std::string original = "a contact card's wire form, more or less";
  const std::string gz = *gzipCompress(original);
  for (size_t i = 0; i < gz.size(); ++i) {
    for (int flip : {0x01, 0x80, 0xff}) {
      std::string bad = gz;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      auto got = gzipDecompress(bad, 1 << 16);
      if (got.ok()) {
        EXPECT_EQ(*got, original) << "byte " << i << " ^ " << flip;
        // Byte 3 holds the flags, where only bit 0, the text flag, may change unnoticed; flips
        // 0x80 and 0xff touch other bits and must fail. Bytes 4 to 9 are time, extra flags and OS.
        const bool ignored = (i == 3 && flip == 0x01) || (i >= 4 && i < 10);
        EXPECT_TRUE(ignored) << "undetected change at byte " << i << " ^ " << flip;
      }
    }
  }
}

}  // namespace
}  // namespace vevuzezu
