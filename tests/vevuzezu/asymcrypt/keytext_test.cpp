#include "vevuzezu/asymcrypt/keytext.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vevuzezu {
namespace {

struct Vector {
  std::string octets;
  std::string text;
};

// RFC 4648 test vectors plus octets that use every bit of the alphabet.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\x00\x00\x00\xff", 4), "AAAA/w=="},
};

TEST(KeyText, EncodesAndDecodesKnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(encodeKeyText(v.octets), v.text);
    auto decoded = decodeKeyText(v.text);
    ASSERT_TRUE(decoded.ok()) << v.text << ": " << decoded.error().what();
    EXPECT_EQ(*decoded, v.octets) << v.text;
  }
}

TEST(KeyText, RoundTripsEveryOctetValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 1) {
    std::string octets = all.substr(all.size() - len);
    auto decoded = decodeKeyText(encodeKeyText(octets));
    ASSERT_TRUE(decoded.ok()) << len;
    EXPECT_EQ(*decoded, octets) << len;
  }
}

TEST(KeyText, EncoderWritesNoLineBreaks) {
  std::string text = encodeKeyText(std::string(1000, 'x'));
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(KeyText, SkipsCarriageReturnsAndLineFeedsAnywhere) {
  std::string octets;
  for (int i = 0; i < 300; ++i) octets += static_cast<char>(i * 7);
  std::string text = encodeKeyText(octets);
  std::string wrapped;  // lines of 76 characters, as mail and PEM tools break them
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  auto decoded = decodeKeyText(wrapped);
  ASSERT_TRUE(decoded.ok()) << decoded.error().what();
  EXPECT_EQ(*decoded, octets);

  for (const char* t : {"\nZm9v\n", "Z\rm\n9\r\nv", "Zg=\n=", "Zg\r\n==\r\n", "\r\n"}) {
    EXPECT_TRUE(decodeKeyText(t).ok()) << t;
  }
  EXPECT_EQ(*decodeKeyText("Zg=\n="), "f");
}

TEST(KeyText, RejectsBytesOutsideTheAlphabetAndBadPadding) {
  const char* bad[] = {
      "Zm9v YmFy",   // space
      "Zm9v\tYmFy",  // tab
      "Zm9vYmFy.",   // dot
      "Zm9-",        // URL-safe alphabet
      "Zm9_",
      "Zg",    // missing padding
      "Zm8",   // missing padding
      "Z",     // a lone symbol
      "Zg=",   // half the padding
      "=Zg=",  // padding first
      "Z===",  // too much padding
      "====",
      "Zg==Zm8=",      // data after a padded group
      "Zg==\n=",       // padding after a full group
      "Zm=v",          // padding inside a group
      "Zm9v=",         // stray padding after a full group
      "Zm9v\xc3\xa9",  // non-ASCII
  };
  for (const char* t : bad) {
    EXPECT_FALSE(decodeKeyText(t).ok()) << "accepted: " << t;
  }
  std::string withNul("Zm9v\0AAA", 8);  // a NUL must not end the text early
  EXPECT_FALSE(decodeKeyText(withNul).ok());
}

TEST(KeyText, ErrorNamesTheOffendingPosition) {
  // Texts shaped as the encoder writes them (whole groups, no line breaks) and others.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v*mFy", "illegal base64 data at input byte 4"},
      {"Zm9vY*==", "illegal base64 data at input byte 5"},
      {"Zm9vYm*=", "illegal base64 data at input byte 6"},
      {"Zm9v\nY*==", "illegal base64 data at input byte 6"},
      {"Zg==Zm8=", "illegal base64 data at input byte 4: data after padding"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeKeyText(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().what(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vevuzezu
