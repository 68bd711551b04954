// The bound on a decrypted plaintext: a small message whose compressed literal would
// expand far beyond the bound is refused, on either envelope path, without the process
// ever holding the expansion; a plaintext within the bound still opens.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/support/openpgp_tools.hpp"
#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/native/envelope.hpp"
#include "vevuzezu/asymcrypt/native/key.hpp"
#include "vevuzezu/asymcrypt/native/message.hpp"

namespace vevuzezu {
namespace {

using kesto::test::EncryptOptions;
using kesto::test::encryptWithRnp;
using kesto::test::generateKey;
using kesto::test::TestKey;

constexpr std::string_view kDecryptFailed =
    "Message decryption and sign failed: openpgp: unable to decrypt message";
constexpr size_t kMiB = size_t{1} << 20;

const TestKey& server() {
  static const TestKey k = generateKey();
  return k;
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The data packet contents of a bomb: one compressed packet (ZLIB or ZIP) whose
// stream inflates to a literal packet of `expanded` zero octets. Built piece by piece,
// so this process never holds the expansion either.
std::string compressedLiteral(size_t expanded, bool zlibHeader) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, zlibHeader ? 15 : -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string stream;
  auto feed = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char out[65536];
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, flush);
      stream.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  };
  // Literal data packet, new format with a five-octet length: 'b', no name, date 0.
  const uint64_t body = 6 + expanded;
  std::string head = "\xCB\xFF";
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((body >> shift) & 0xff);
  head += std::string("b\0\0\0\0\0", 6);
  feed(head, Z_NO_FLUSH);
  const std::string zeros(kMiB, '\0');
  for (size_t done = 0; done < expanded; done += zeros.size()) feed(zeros, Z_NO_FLUSH);
  feed(std::string(), Z_FINISH);
  deflateEnd(&z);

  std::string packet = "\xC8\xFF";  // compressed data, five-octet length
  const uint64_t len = 1 + stream.size();
  for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((len >> shift) & 0xff);
  packet += static_cast<char>(zlibHeader ? 2 : 1);
  packet += stream;
  return packet;
}

// The bomb sealed for the server's key as any client could seal it.
std::string sealedBomb(size_t expanded, bool zlibHeader) {
  auto key = pgp::readNativeKey(server().publicOctets, false, 0xFFFFFFFF);
  EXPECT_TRUE(key && !key->subkeys.empty());
  auto message = pgp::encryptPackets(key->subkeys.front(), true,
                                     compressedLiteral(expanded, zlibHeader), pgp::SealingRandom());
  EXPECT_TRUE(message.has_value());
  return message.value_or("");
}

class PlaintextLimit : public ::testing::TestWithParam<pgp::OpenPgpPath> {
 protected:
  void SetUp() override { pgp::setOpenPgpPath(GetParam()); }
  void TearDown() override { pgp::setOpenPgpPath(pgp::OpenPgpPath::automatic); }
};

struct Bomb {
  const char* name;
  std::string message;
};

// Built once for both paths: making them is most of this file's time.
const std::vector<Bomb>& bombs() {
  static const std::vector<Bomb> b = {
      {"ZLIB, 512 MiB", sealedBomb(512 * kMiB, true)},
      {"ZIP, 512 MiB", sealedBomb(512 * kMiB, false)},
      {"BZip2, 32 MiB", encryptWithRnp({server().publicOctets}, std::string(32 * kMiB, '\0'),
                                       EncryptOptions{"BZip2", 9})},
      {"uncompressed, 2 MiB", encryptWithRnp({server().publicOctets}, std::string(2 * kMiB, 'x'))},
  };
  return b;
}

TEST_P(PlaintextLimit, BombsAreRefusedWithoutHoldingTheirExpansion) {
  const auto& cases = bombs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = peakKiB();
    // No signature at all: the bound is enforced before anything is authenticated.
    auto opened =
        AsymDecryptAndCheck(server().secretText, server().publicText, c.message, "", 1 * kMiB);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().what(), kDecryptFailed);
    // Holding the expansion would raise the peak by half a gigabyte.
    EXPECT_LT(peakKiB() - before, 256 * 1024);
  }
}

TEST_P(PlaintextLimit, PlaintextAtTheBoundOpensOneOctetMoreDoesNot) {
  const std::string plaintext(64 * 1024, 'p');
  const TestKey& client = server();  // signer and recipient may be one key
  for (const char* compression : {"Uncompressed", "ZLIB"}) {
    SCOPED_TRACE(compression);
    const std::string message =
        encryptWithRnp({server().publicOctets}, plaintext,
                       EncryptOptions{compression, compression[0] == 'Z' ? 6 : 0});
    const std::string signature = kesto::test::signDetached(client.secretOctets, plaintext);
    auto atBound = AsymDecryptAndCheck(server().secretText, client.publicText, message, signature,
                                       plaintext.size());
    ASSERT_TRUE(atBound.ok()) << atBound.error().what();
    EXPECT_EQ(*atBound, plaintext);
    auto over = AsymDecryptAndCheck(server().secretText, client.publicText, message, signature,
                                    plaintext.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().what(), kDecryptFailed);
  }
}

std::string pathName(const ::testing::TestParamInfo<pgp::OpenPgpPath>& param) {
  return param.param == pgp::OpenPgpPath::automatic ? "native" : "general";
}

INSTANTIATE_TEST_SUITE_P(Paths, PlaintextLimit,
                         ::testing::Values(pgp::OpenPgpPath::automatic, pgp::OpenPgpPath::general),
                         pathName);

}  // namespace
}  // namespace vevuzezu
