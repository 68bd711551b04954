#include "vevuzezu/invitationinitpayload/invitation_init_payload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/vevuzezu/contactcard/card_test_util.hpp"
#include "vevuzezu/buffer/gzip.hpp"

namespace vevuzezu {
namespace {

using cardtest::TempDir;

InvitationInitPayload samplePayload() {
  InvitationInitPayload p;
  p.set_uuid("6f1c7d0e-2f4b-4c1a-9a55-0d3e8b7c1f20");
  p.set_name("Grace");
  p.set_public_key("cHVibGljIGtleSB0ZXh0");
  p.set_invitation_message("Let us talk");
  return p;
}

TEST(InvitationInitPayload, CompressedFileAndQrCarryTheWireForm) {
  TempDir dir;
  const mode_t old = ::umask(027);
  const InvitationInitPayload payload = samplePayload();
  auto wire = Serialize(payload);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(*wire, payload.SerializeAsString());
  auto gz = Compress(payload);
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));

  const std::string file = dir.file("payload.gz");
  ASSERT_TRUE(WriteCompressed(payload, file).ok());
  EXPECT_EQ(cardtest::readAll(file), *gz);
  EXPECT_EQ(cardtest::permissions(file), 0600u);
  EXPECT_EQ(cardtest::gunzipWithTool(file, dir), *wire);

  // The QR picture is meant to be shown: 0666 less the umask.
  const std::string qr = dir.file("payload.png");
  ASSERT_TRUE(WriteQr(payload, qr).ok());
  EXPECT_EQ(cardtest::permissions(qr), 0640u);
  auto raw = cardtest::decodeQr(qr, dir);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, *gz);
  EXPECT_EQ(*gzipDecompress(*raw, 1 << 20), *wire);
  ::umask(old);
}

TEST(InvitationInitPayload, ErrorsCreateNoFile) {
  TempDir dir;
  InvitationInitPayload big = samplePayload();
  std::string noise(6000, '\0');
  uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>('!' + x % 90);
  }
  big.set_invitation_message(noise);
  ASSERT_GT(Compress(big)->size(), 2953u);
  EXPECT_FALSE(WriteQr(big, dir.file("big.png")).ok());

  InvitationInitPayload bad = samplePayload();
  bad.set_name("\xfe");
  auto st = WriteCompressed(bad, dir.file("bad.gz"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(), "field vevuzezu.InvitationInitPayload.name contains invalid UTF-8");
  EXPECT_FALSE(WriteQr(bad, dir.file("bad.png")).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace vevuzezu
