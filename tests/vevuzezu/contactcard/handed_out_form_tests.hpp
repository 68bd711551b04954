#pragma once
// What a contact card and an invitation payload share, written once and run for each:
// the wire form, the compressed form and its file, the QR code, and the errors that leave
// no file behind. Each message's test file instantiates the suite for its own type:
//
//   template <> struct HandedOutFormTraits<M> {
//     static M sample();           // a message with several fields set
//     static std::string wire();   // sample()'s wire form, written out by hand
//     static M oversized();        // compresses to more than a QR code holds
//     static M badUtf8();          // a string field that is not UTF-8
//     static std::string badUtf8Error();
//     static constexpr mode_t kQrMode = ...;  // a new QR file's mode under umask 027
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, HandedOutForm, M);

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/vevuzezu/contactcard/card_test_util.hpp"
#include "vevuzezu/buffer/gzip.hpp"
#include "vevuzezu/contactcard/contact_card.hpp"
#include "vevuzezu/invitationinitpayload/invitation_init_payload.hpp"

namespace vevuzezu {

template <typename M>
struct HandedOutFormTraits;

// Sets the process's file-creation mask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

template <typename M>
class HandedOutForm : public ::testing::Test {
 protected:
  using Write = Status (*)(const M&, const std::string&);
  // The two writers of a file from the message.
  static std::vector<Write> writers() {
    return {static_cast<Write>(&writeCompressed), static_cast<Write>(&WriteQr)};
  }
  cardtest::TempDir dir_;
};

TYPED_TEST_SUITE_P(HandedOutForm);

TYPED_TEST_P(HandedOutForm, CompressedFileIsGzipOfTheWireForm) {
  using Form = HandedOutFormTraits<TypeParam>;
  const ScopedUmask mask(027);
  const TypeParam message = Form::sample();
  auto wire = serialize(message);
  ASSERT_TRUE(wire.ok()) << wire.error().what();
  EXPECT_EQ(*wire, Form::wire());

  auto gz = compress(message);
  ASSERT_TRUE(gz.ok()) << gz.error().what();
  // ID, method, flags, time (4 bytes of 0), extra flags 2, operating system 255.
  EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));

  // A new file is private to its owner; an outside gzip reader gives back the wire form.
  const std::string path = this->dir_.file("message.gz");
  ASSERT_TRUE(writeCompressed(message, path).ok());
  EXPECT_EQ(cardtest::permissions(path), 0600u);
  EXPECT_EQ(cardtest::readAll(path), *gz);
  EXPECT_EQ(cardtest::gunzipWithTool(path, this->dir_), Form::wire());

  // An existing longer file is truncated to the new content.
  cardtest::writeAll(path, std::string(10000, 'x'));
  ASSERT_TRUE(writeCompressed(message, path).ok());
  EXPECT_EQ(cardtest::readAll(path), *gz);
}

TYPED_TEST_P(HandedOutForm, QrCodeDecodesToTheCompressedForm) {
  using Form = HandedOutFormTraits<TypeParam>;
  const ScopedUmask mask(027);
  const TypeParam message = Form::sample();
  const std::string path = this->dir_.file("message.png");
  ASSERT_TRUE(WriteQr(message, path).ok());
  EXPECT_EQ(cardtest::permissions(path), Form::kQrMode);

  auto raw = cardtest::decodeQr(path, this->dir_);
  ASSERT_TRUE(raw.has_value()) << "zbarimg found no QR code";
  EXPECT_EQ(*raw, *compress(message));
  auto back = gzipDecompress(*raw, 1 << 20);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Form::wire());

  // 512 × 512, 8-bit greyscale (IHDR: bit depth at byte 24, colour type at byte 25).
  const std::string png = cardtest::readAll(path);
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 0);
  auto pic = cardtest::readPng(path);
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(pic->width, 512u);
  EXPECT_EQ(pic->height, 512u);
}

TYPED_TEST_P(HandedOutForm, QrTooLongFailsWithoutFile) {
  using Form = HandedOutFormTraits<TypeParam>;
  const TypeParam big = Form::oversized();
  ASSERT_GT(compress(big)->size(), 2953u);
  const std::string path = this->dir_.file("big.png");
  auto st = WriteQr(big, path);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().what().find("too long"), std::string::npos) << st.error().what();
  EXPECT_FALSE(cardtest::exists(path));
}

TYPED_TEST_P(HandedOutForm, InvalidUtf8IsRefusedAndWritesNothing) {
  using Form = HandedOutFormTraits<TypeParam>;
  const TypeParam bad = Form::badUtf8();
  auto wire = serialize(bad);
  ASSERT_FALSE(wire.ok());
  EXPECT_EQ(wire.error().what(), Form::badUtf8Error());
  auto gz = compress(bad);
  ASSERT_FALSE(gz.ok());
  EXPECT_EQ(gz.error().what(), Form::badUtf8Error());
  for (auto write : TestFixture::writers()) {
    auto st = write(bad, this->dir_.file("bad"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().what(), Form::badUtf8Error());
  }
  EXPECT_TRUE(std::filesystem::is_empty(this->dir_.path()));
}

TYPED_TEST_P(HandedOutForm, FileSystemErrorsAreReturned) {
  using Form = HandedOutFormTraits<TypeParam>;
  const std::string path = this->dir_.file("missing/message");
  for (auto write : TestFixture::writers()) {
    auto st = write(Form::sample(), path);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().what(), "open " + path + ": no such file or directory");
  }
}

REGISTER_TYPED_TEST_SUITE_P(HandedOutForm, CompressedFileIsGzipOfTheWireForm,
                            QrCodeDecodesToTheCompressedForm, QrTooLongFailsWithoutFile,
                            InvalidUtf8IsRefusedAndWritesNothing, FileSystemErrorsAreReturned);

}  // namespace vevuzezu
