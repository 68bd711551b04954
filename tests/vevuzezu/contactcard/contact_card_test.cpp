#include "vevuzezu/contactcard/contact_card.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/vevuzezu/contactcard/card_test_util.hpp"
#include "tests/vevuzezu/contactcard/handed_out_form_tests.hpp"
#include "vevuzezu/buffer/gzip.hpp"

namespace vevuzezu {
namespace {

using cardtest::TempDir;

ContactCard sampleCard() {
  ContactCard card;
  card.set_name("Ada Lovelace");
  card.set_contact_public_key("bWFkZS11cCBrZXkgdGV4dA==");
  card.set_symetric_key("c2VjcmV0");
  card.set_dr_root_key("cm9vdA==");
  card.set_version(3);
  AddUrls(card, {"https://relay.example/msg"});
  return card;
}

// Text that deflate cannot shrink much: base64 letters from a fixed pseudo-random walk.
std::string incompressible(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = kAlphabet[x % 64];
  }
  return s;
}

// A card whose wire form is exactly n bytes (n != 1, 130): only `name` set (tag, length,
// text), or only `version` for n = 2.
ContactCard cardOfSize(size_t n) {
  ContactCard card;
  if (n == 0) return card;
  if (n == 2) {
    card.set_version(1);  // tag, one-byte varint
    return card;
  }
  const size_t lengthBytes = n > 130 ? 2 : 1;
  card.set_name(std::string(n - 1 - lengthBytes, 'n'));
  EXPECT_EQ(card.ByteSizeLong(), n);
  return card;
}

}  // namespace

template <>
struct HandedOutFormTraits<ContactCard> {
  static ContactCard sample() { return sampleCard(); }
  static std::string wire() {
    return "\x0a\x0c"
           "Ada Lovelace"
           "\x12\x18"
           "bWFkZS11cCBrZXkgdGV4dA=="
           "\x2a\x08"
           "c2VjcmV0"
           "\x32\x1b\x22\x19"
           "https://relay.example/msg"
           "\x38\x03"
           "\x52\x08"
           "cm9vdA==";
  }
  static ContactCard oversized() {
    ContactCard card = sampleCard();
    card.set_invitation_message(incompressible(4500));
    return card;
  }
  static ContactCard badUtf8() {
    ContactCard card = sampleCard();
    card.mutable_pull_servers(0)->set_url("https://bad\xff");
    return card;
  }
  static std::string badUtf8Error() {
    return "field vevuzezu.ServerCard.url contains invalid UTF-8";
  }
  // The card holds key material: its QR code is private too, whatever the umask.
  static constexpr mode_t kQrMode = 0600;
};

INSTANTIATE_TYPED_TEST_SUITE_P(ContactCard, HandedOutForm, ContactCard);

namespace {

TEST(ContactCard, AddUrlsAppendsCardsWithOnlyUrl) {
  ContactCard card;
  ServerCard* existing = card.add_pull_servers();
  existing->set_url("https://first");
  existing->set_login("me");
  AddUrls(card, {"https://second", "https://third"});

  ASSERT_EQ(card.pull_servers_size(), 3);
  EXPECT_EQ(card.pull_servers(0).login(), "me");
  EXPECT_EQ(card.pull_servers(1).url(), "https://second");
  EXPECT_EQ(card.pull_servers(2).url(), "https://third");
  for (int i : {1, 2}) {
    ServerCard onlyUrl;
    onlyUrl.set_url(card.pull_servers(i).url());
    EXPECT_EQ(card.pull_servers(i).SerializeAsString(), onlyUrl.SerializeAsString());
  }
}

// WritePng's file holds the card's bytes: private to its owner, as the other two are
// (the shared suite above checks those).
TEST(ContactCard, PictureFileIsOwnerOnly) {
  TempDir dir;
  const ScopedUmask mask(022);
  const std::string pic = dir.file("p.png");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(WritePng(sampleCard(), pic).ok());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cardtest::permissions(pic), 0600u);
}

TEST(ContactCard, VersionTwoSymbolGeometry) {
  // A one-letter name compresses to 18 to 32 bytes: a version 2 symbol, 25 modules,
  // drawn with 512 / 33 = 15-pixel modules and (512 - 375) / 2 = 68-pixel margins.
  ContactCard card;
  card.set_name("A");
  const size_t n = compress(card)->size();
  ASSERT_GT(n, 17u);
  ASSERT_LE(n, 32u);

  TempDir dir;
  const std::string path = dir.file("v2.png");
  ASSERT_TRUE(WriteQr(card, path).ok());
  auto pic = cardtest::readPng(path);
  ASSERT_TRUE(pic.has_value());
  ASSERT_EQ(pic->channels(), 1u);

  constexpr uint32_t kModules = 25, kSize = 15, kMargin = 68, kEnd = kMargin + kModules * kSize;
  auto px = [&](uint32_t x, uint32_t y) { return *pic->at(x, y); };
  // Outside the symbol: white. Inside: each module one flat square of black or white.
  for (uint32_t y = 0; y < 512; ++y) {
    for (uint32_t x = 0; x < 512; ++x) {
      const bool inside = x >= kMargin && x < kEnd && y >= kMargin && y < kEnd;
      if (!inside) {
        ASSERT_EQ(px(x, y), 255) << x << "," << y;
        continue;
      }
      const uint32_t mx = kMargin + (x - kMargin) / kSize * kSize;
      const uint32_t my = kMargin + (y - kMargin) / kSize * kSize;
      ASSERT_TRUE(px(x, y) == 0 || px(x, y) == 255);
      ASSERT_EQ(px(x, y), px(mx, my)) << x << "," << y;
    }
  }
  // The three finder patterns: 7 dark modules along their outer edges.
  for (uint32_t i = 0; i < 7 * kSize; ++i) {
    EXPECT_EQ(px(kMargin + i, kMargin), 0);   // top-left, top edge
    EXPECT_EQ(px(kEnd - 1 - i, kMargin), 0);  // top-right, top edge
    EXPECT_EQ(px(kMargin, kEnd - 1 - i), 0);  // bottom-left, left edge
  }
  EXPECT_EQ(px(kMargin + 7 * kSize, kMargin), 255);  // separator after the finder
  EXPECT_EQ(cardtest::decodeQr(path, dir), *compress(card));
}

TEST(ContactCard, PictureCarriesWireBytesThreeToAPixel) {
  const struct {
    size_t n;
    uint32_t side;
  } cases[] = {{300, 11}, {299, 10}, {0, 1}, {2, 1}, {3, 2}, {12, 3}, {1000, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(cardPictureSide(c.n), c.side);
    const ContactCard card = cardOfSize(c.n);
    const std::string wire = *serialize(card);

    TempDir dir;
    const std::string path = dir.file("pic.png");
    testing::internal::CaptureStderr();
    auto st = WritePng(card, path);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error().what();
    EXPECT_EQ(printed, std::to_string(c.side) + "\n");

    // 8 bits a channel, RGB without alpha (colour type 2).
    const std::string png = cardtest::readAll(path);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 2);
    auto pic = cardtest::readPng(path);
    ASSERT_TRUE(pic.has_value());
    ASSERT_EQ(pic->width, c.side);
    ASSERT_EQ(pic->height, c.side);
    ASSERT_EQ(pic->channels(), 3u);
    ASSERT_GE(pic->pixels.size(), wire.size());
    EXPECT_EQ(std::string(pic->pixels.begin(), pic->pixels.begin() + wire.size()), wire);
    if (c.n == 300) {
      // Pixel (0, 0) holds bytes 0-2; row 1 starts with bytes 33-35.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pic->at(0, 0)), 3), wire.substr(0, 3));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pic->at(0, 1)), 3), wire.substr(33, 3));
    }
  }
}

TEST(ContactCard, SplitCutsTheCompressedForm) {
  const ContactCard card = sampleCard();
  const std::string gz = *compress(card);
  auto packets = Split(card, 3);
  ASSERT_TRUE(packets.ok());
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0].substr(0, 2), std::string("\x00\x03", 2));
  EXPECT_EQ((*packets)[0].substr(2) + (*packets)[1].substr(1) + (*packets)[2].substr(1), gz);

  ContactCard tiny;  // an empty card still compresses to 20 bytes
  const size_t n = compress(tiny)->size();
  auto tooMany = Split(tiny, static_cast<uint8_t>(n + 1));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().what(), "too many parts(" + std::to_string(n + 1) +
                                        ") for buffer len(" + std::to_string(n) + ")");
}

// The shared suite checks the compressed file and the QR code; these are the card's own.
TEST(ContactCard, InvalidUtf8IsRefusedAndWritesNothing) {
  const ContactCard card = HandedOutFormTraits<ContactCard>::badUtf8();
  TempDir dir;
  testing::internal::CaptureStderr();
  auto png = WritePng(card, dir.file("c"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().what(), "field vevuzezu.ServerCard.url contains invalid UTF-8");
  auto packets = Split(card, 2);
  ASSERT_FALSE(packets.ok());
  EXPECT_EQ(packets.error().what(), "field vevuzezu.ServerCard.url contains invalid UTF-8");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Every shape of bad sequence, and good multi-byte text that must pass.
  const struct {
    const char* text;
    bool valid;
  } texts[] = {
      {"plain", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xf0\x9f\x94\x91", true},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false},
      {"\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& t : texts) {
    ContactCard c;
    c.set_name(t.text);
    EXPECT_EQ(serialize(c).ok(), t.valid) << t.text;
  }
}

TEST(ContactCard, PictureFileSystemErrorIsReturned) {
  TempDir dir;
  const std::string path = dir.file("missing/card.png");
  const ContactCard card = sampleCard();
  testing::internal::CaptureStderr();
  auto st = WritePng(card, path);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace vevuzezu
