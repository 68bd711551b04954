/*
 * Checks the octets of key pairs made by NewKeyPair against the OpenPGP version 4 packet layout,
 * without another OpenPGP program. generate() makes a pair, decodes both texts and splits them
 * into packets; the tests then walk through those packets with helpers for public bodies,
 * signature subpackets, salts and secret parts. The secret values are checked by deriving the
 * public points from them again with libsodium. A failure inside generate() leaves the later
 * fields empty, so tests assert the packet list before they index into it.
 */
#include "vevuzezu/asymcrypt/keypair.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <ctime>
#include <optional>
#include <string>

#include "tests/vevuzezu/asymcrypt/key_packet_reader.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/sha1.hpp"

namespace vevuzezu {
namespace {

using testing::hex;
using testing::RawPacket;
using testing::readPackets;
using testing::readSignature;

// Taking ints lets callers write octets above 0x7F without casts, and zero octets are kept, where
// a plain string literal would end at the first one.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Reads four octets with the highest first, so 00 00 01 02 gives 258. The casts through uint8_t
// matter where char is signed: an octet such as 0xDA would otherwise spread its sign bit over the
// higher octets. The caller makes sure that at + 3 lies inside s.
uint32_t u32(std::string_view s, size_t at) {
  return uint32_t{static_cast<uint8_t>(s[at])} << 24 |
         uint32_t{static_cast<uint8_t>(s[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(s[at + 2])} << 8 | static_cast<uint8_t>(s[at + 3]);
}

struct Generated {
  KeyPair pair;
  std::string pub;  // decoded octets
  std::string sec;
  std::vector<RawPacket> pubPackets;
  std::vector<RawPacket> secPackets;
  uint32_t before = 0;  // the clock around the call
  uint32_t after = 0;
};

// Returns a value, so it cannot use gtest's ASSERT macros; it records failures with EXPECT and
// returns what it has so far.
Generated generate() {
  Generated g;
  // Reading the clock on both sides of the call gives a range for the creation time, so a second
  // ticking over in between does no harm.
  g.before = static_cast<uint32_t>(std::time(nullptr));
  auto pair = NewKeyPair();
  g.after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_TRUE(pair.ok()) << pair.error().what();
  if (!pair.ok()) return g;
  g.pair = std::move(*pair);
  auto pub = decodeKeyText(g.pair.Public);
  auto sec = decodeKeyText(g.pair.Private);
  EXPECT_TRUE(pub.ok() && sec.ok());
  if (!pub.ok() || !sec.ok()) return g;
  g.pub = *pub;
  g.sec = *sec;
  auto pubPackets = readPackets(g.pub);
  auto secPackets = readPackets(g.sec);
  EXPECT_TRUE(pubPackets.has_value() && secPackets.has_value());
  if (pubPackets) g.pubPackets = *pubPackets;
  if (secPackets) g.secPackets = *secPackets;
  return g;
}

// Lets a test compare the whole packet sequence in one step, which covers number, kind and order
// together.
std::vector<int> tags(const std::vector<RawPacket>& packets) {
  std::vector<int> t;
  for (const auto& p : packets) t.push_back(p.tag);
  return t;
}

// Gives the 20 raw octets instead of hex, because the issuer subpackets hold them in that form.
std::string fingerprint(std::string_view publicBody) {
  std::string hashed = bytes(
      {0x99, static_cast<int>(publicBody.size() >> 8), static_cast<int>(publicBody.size() & 0xff)});
  hashed.append(publicBody);
  auto d = pgp::sha1(hashed);
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Checks a public key body: version 4, creation time, algorithm, curve OID, native point.
// Returns the 32-octet point and the offset after it.
std::pair<std::string, size_t> checkPublicBody(const std::string& body, uint32_t created, int algo,
                                               const std::string& oid) {
  // Offset 0 is the version, 1 to 4 the time, 5 the algorithm, and the OID with its length octet
  // starts at 6. With the 10-octet Ed25519 OID the MPI starts at 16, the point at 19, and the
  // returned offset is 51.
  EXPECT_EQ(body[0], 4);
  EXPECT_EQ(u32(body, 1), created);
  EXPECT_EQ(static_cast<uint8_t>(body[5]), algo);
  EXPECT_EQ(hex(body.substr(6, oid.size())), hex(oid));
  size_t pos = 6 + oid.size();
  EXPECT_EQ(hex(body.substr(pos, 3)), "010740");  // 263-bit MPI: 0x40 and 32 octets
  return {body.substr(pos + 3, 32), pos + 35};
}

struct ExpectedSubpacket {
  int type;
  bool critical;
  std::optional<std::string> value;  // nullopt: checked separately
};

void checkSubpackets(const testing::SignatureBody& sig,
                     const std::vector<ExpectedSubpacket>& expected) {
  // Subpackets are matched by position, so their order is part of the check. A fatal failure
  // leaves this helper but not the calling test, which is why callers assert the count again
  // before they index.
  ASSERT_EQ(sig.hashed.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("subpacket " + std::to_string(i));
    EXPECT_EQ(sig.hashed[i].type, expected[i].type);
    EXPECT_EQ(sig.hashed[i].critical, expected[i].critical);
    if (expected[i].value) {
      EXPECT_EQ(hex(sig.hashed[i].value), hex(*expected[i].value));
    }
  }
}

// The salt notation: flags 0, a name in the user namespace, `saltSize` random octets.
std::string checkSaltNotation(const std::string& v, size_t saltSize) {
  EXPECT_EQ(hex(v.substr(0, 4)), "00000000");
  // The value starts with four flag octets, then two lengths of two octets each, then the name and
  // the salt. A 20-octet name would put the salt at offset 28.
  size_t nameLen = static_cast<uint8_t>(v[4]) << 8 | static_cast<uint8_t>(v[5]);
  size_t valueLen = static_cast<uint8_t>(v[6]) << 8 | static_cast<uint8_t>(v[7]);
  EXPECT_EQ(valueLen, saltSize);
  EXPECT_EQ(v.size(), 8 + nameLen + valueLen);
  std::string name = v.substr(8, nameLen);
  auto at = name.find('@');
  EXPECT_TRUE(at != std::string::npos && at > 0 && at + 1 < name.size()) << name;
  return v.substr(8 + nameLen);
}

// The first octet of each OID is its length: nine octets follow here and ten in the next one.
const std::string kOidEd25519 = bytes({0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01});
const std::string kOidCurve25519 =
    bytes({0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01});

TEST(NewKeyPair, PublicKeyHasExactlyTheRequiredPackets) {
  Generated g = generate();
  ASSERT_EQ(tags(g.pubPackets), (std::vector<int>{6, 13, 2, 14, 2}));
  for (const auto& p : g.pubPackets) EXPECT_TRUE(p.newFormat) << "tag " << p.tag;

  // Primary key.
  const std::string& primary = g.pubPackets[0].body;
  uint32_t created = u32(primary, 1);
  EXPECT_GE(created, g.before);
  EXPECT_LE(created, g.after);
  // The time passed in comes from this same body, so the clock range above is the real test of it.
  // For the subkey further down, the same argument checks that both keys carry one creation time.
  auto [primaryPoint, primaryEnd] = checkPublicBody(primary, created, 22, kOidEd25519);
  EXPECT_EQ(primaryEnd, primary.size());
  const std::string fpr = fingerprint(primary);
  // A version 4 key ID is the last 8 of the fingerprint's 20 octets.
  const std::string keyId = fpr.substr(12);
  const std::string created4 = primary.substr(1, 4);

  // User ID.
  EXPECT_EQ(g.pubPackets[1].body, "name <mail>");

  // Certification.
  auto cert = readSignature(g.pubPackets[2].body);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->version, 4);
  EXPECT_EQ(cert->type, 0x13);
  EXPECT_EQ(cert->pkAlgo, 22);
  EXPECT_EQ(cert->hashAlgo, 8);
  EXPECT_TRUE(cert->unhashed.empty());
  ASSERT_EQ(cert->mpis.size(), 2u);  // R, S
  // The size is an upper limit because an MPI drops leading zero octets, so a valid R or S can be
  // shorter than 32.
  for (const auto& m : cert->mpis) EXPECT_LE(m.size(), 32u);
  // Key flags 3 combine certify (1) and sign (2). The issuer fingerprint is preceded by the key
  // version, 4. The salt differs for each signature, so its slot has no expected value and is
  // checked below.
  checkSubpackets(*cert, {
                             {2, true, created4},
                             {11, false, bytes({9, 7})},
                             {16, false, keyId},
                             {20, false, std::nullopt},
                             {21, false, bytes({8})},
                             {22, false, bytes({0, 2})},
                             {25, false, bytes({1})},
                             {27, true, bytes({3})},
                             {30, false, bytes({1})},
                             {33, false, "\x04" + fpr},
                         });
  ASSERT_EQ(cert->hashed.size(), 10u);
  std::string certSalt = checkSaltNotation(cert->hashed[3].value, 16);

  // Subkey.
  const std::string& subkey = g.pubPackets[3].body;
  auto [subkeyPoint, subkeyEnd] = checkPublicBody(subkey, created, 18, kOidCurve25519);
  // The first octet, 03, is the number of octets that follow.
  EXPECT_EQ(hex(subkey.substr(subkeyEnd)), "03010A09");  // SHA-512, AES-256 key wrap
  EXPECT_NE(subkeyPoint, primaryPoint);

  // Binding.
  auto binding = readSignature(g.pubPackets[4].body);
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->version, 4);
  EXPECT_EQ(binding->type, 0x18);
  EXPECT_EQ(binding->pkAlgo, 22);
  EXPECT_EQ(binding->hashAlgo, 8);
  EXPECT_TRUE(binding->unhashed.empty());
  EXPECT_EQ(binding->mpis.size(), 2u);
  // Key flags 0x0C combine encrypting messages (4) and encrypting storage (8).
  checkSubpackets(*binding, {
                                {2, true, created4},
                                {16, false, keyId},
                                {20, false, std::nullopt},
                                {27, true, bytes({0x0C})},
                                {33, false, "\x04" + fpr},
                            });
  ASSERT_EQ(binding->hashed.size(), 5u);
  std::string bindSalt = checkSaltNotation(binding->hashed[2].value, 16);
  // Equal salts would mean that one random value was used for both signatures.
  EXPECT_NE(certSalt, bindSalt);
}

// Reads the secret part after a public body: usage octet, one MPI, checksum. Returns the
// MPI's magnitude.
std::string checkSecretPart(std::string_view rest) {
  EXPECT_EQ(rest[0], 0) << "string-to-key usage must be 0 (unprotected)";
  size_t pos = 1;
  // readMpi moves pos past the MPI, so just the two checksum octets may remain.
  auto mpi = testing::readMpi(rest, pos);
  EXPECT_TRUE(mpi.has_value());
  if (!mpi) return {};
  EXPECT_EQ(rest.size(), pos + 2);
  unsigned sum = 0;
  // The sum starts after the usage octet and includes the MPI's two length octets. For the MPI 00
  // 09 01 FF it is 0 + 9 + 1 + 255 = 265, stored as 01 09.
  for (size_t i = 1; i < pos; ++i) sum += static_cast<uint8_t>(rest[i]);
  EXPECT_EQ((static_cast<uint8_t>(rest[pos]) << 8 | static_cast<uint8_t>(rest[pos + 1])),
            static_cast<int>(sum & 0xffff));
  return *mpi;
}

TEST(NewKeyPair, SecretKeyHoldsTheMatchingUnprotectedSecrets) {
  Generated g = generate();
  ASSERT_EQ(tags(g.secPackets), (std::vector<int>{5, 13, 2, 7, 2}));
  ASSERT_EQ(tags(g.pubPackets), (std::vector<int>{6, 13, 2, 14, 2}));
  for (const auto& p : g.secPackets) EXPECT_TRUE(p.newFormat) << "tag " << p.tag;
  // User ID and both signatures are the very same packets: nothing is signed twice.
  for (size_t i : {1, 2, 4}) EXPECT_EQ(g.secPackets[i].body, g.pubPackets[i].body) << i;

  // A secret key packet repeats the public body in full before the secret part, and the offsets
  // used below rely on that.
  for (size_t i : {0, 3}) {
    const std::string& pub = g.pubPackets[i].body;
    ASSERT_EQ(g.secPackets[i].body.substr(0, pub.size()), pub) << i;
  }
  // Version, time, algorithm, OID, MPI length and the 0x40 prefix precede each point.
  const std::string primaryPoint = g.pubPackets[0].body.substr(6 + kOidEd25519.size() + 3, 32);
  const std::string subkeyPoint = g.pubPackets[3].body.substr(6 + kOidCurve25519.size() + 3, 32);

  // The Ed25519 seed derives the primary point.
  std::string seed =
      checkSecretPart(std::string_view(g.secPackets[0].body).substr(g.pubPackets[0].body.size()));
  ASSERT_LE(seed.size(), 32u);
  // The MPI has lost any leading zero octets, while libsodium reads exactly 32. A 31-octet
  // magnitude gets one zero octet back at the front.
  seed.insert(0, 32 - seed.size(), '\0');
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data())),
            0);
  EXPECT_EQ(hex({reinterpret_cast<const char*>(pk), sizeof pk}), hex(primaryPoint));

  // The Curve25519 MPI is the clamped scalar in reverse: a full 255-bit number whose
  // reversal gives the subkey point.
  std::string mpi =
      checkSecretPart(std::string_view(g.secPackets[3].body).substr(g.pubPackets[3].body.size()));
  // Fatal, because the next lines index octets 0 and 31 and libsodium reads 32.
  ASSERT_EQ(mpi.size(), 32u);
  EXPECT_EQ(static_cast<uint8_t>(mpi[0]) & 0xC0, 0x40);  // bit 254 set, bit 255 clear
  EXPECT_EQ(static_cast<uint8_t>(mpi[31]) & 0x07, 0);    // low three bits clear
  // MPIs store the highest octet first and X25519 the lowest, hence the reversal. libsodium clamps
  // the scalar itself, so the bit checks above are needed: an unclamped scalar would still give
  // the right point.
  std::string scalar(mpi.rbegin(), mpi.rend());
  unsigned char point[crypto_scalarmult_BYTES];
  ASSERT_EQ(crypto_scalarmult_base(point, reinterpret_cast<const unsigned char*>(scalar.data())),
            0);
  EXPECT_EQ(hex({reinterpret_cast<const char*>(point), sizeof point}), hex(subkeyPoint));
}

TEST(NewKeyPair, TwoPairsDifferInKeysButShareTheUserId) {
  Generated a = generate();
  Generated b = generate();
  ASSERT_EQ(a.pubPackets.size(), 5u);
  ASSERT_EQ(b.pubPackets.size(), 5u);
  EXPECT_NE(a.pair.Public, b.pair.Public);
  EXPECT_NE(a.pair.Private, b.pair.Private);
  EXPECT_NE(fingerprint(a.pubPackets[0].body), fingerprint(b.pubPackets[0].body));
  EXPECT_NE(a.pubPackets[3].body, b.pubPackets[3].body);
  EXPECT_EQ(a.pubPackets[1].body, "name <mail>");
  EXPECT_EQ(b.pubPackets[1].body, "name <mail>");
}

TEST(NewKeyPair, KeyTextsAreUnbrokenBase64AndReadTheSameWhenWrapped) {
  Generated g = generate();
  for (const std::string* text : {&g.pair.Public, &g.pair.Private}) {
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);
    // Decoding and encoding again must return the identical text, so the text is in the encoder's
    // own form.
    EXPECT_EQ(encodeKeyText(*decodeKeyText(*text)), *text);
    std::string wrapped;
    // Each piece gets a newline, the last one too: 200 characters become lines of 76, 76 and 48.
    for (size_t i = 0; i < text->size(); i += 76) wrapped += text->substr(i, 76) + "\n";
    auto decoded = decodeKeyText(wrapped);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(encodeKeyText(*decoded), *text);
  }
}

TEST(NewKeyPair, GeneratedIsSetAfterTheKeyCreationTime) {
  Generated g = generate();
  ASSERT_FALSE(g.pubPackets.empty());
  auto created =
      std::chrono::system_clock::time_point(std::chrono::seconds(u32(g.pubPackets[0].body, 1)));
  // The key packet holds whole seconds, so the finer Generated time may lie up to a second later
  // within the same tick.
  EXPECT_GE(g.pair.Generated, created);
  EXPECT_LE(g.pair.Generated, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace vevuzezu
