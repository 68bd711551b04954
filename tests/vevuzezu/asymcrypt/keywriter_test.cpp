#include "vevuzezu/asymcrypt/keywriter.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "tests/vevuzezu/asymcrypt/key_packet_reader.hpp"
#include "vevuzezu/asymcrypt/packets.hpp"
#include "vevuzezu/asymcrypt/sha1.hpp"

namespace vevuzezu::pgp {
namespace {

using testing::hex;

// Takes ints so that octets above 0x7F can be listed without a cast at each use. Zero octets are
// kept, because the string grows by appending and not from a C string.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Reads two digits per octet. A last unpaired digit is dropped, and std::stoi throws if a pair
// does not start with a hex digit.
std::string fromHex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Sha1, MatchesPublishedVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // SHA-1 padding adds one marker octet and an eight-octet length. The 56-octet input thus needs
  // 65 octets and spills into a second block.
  const Case cases[] = {
      // FIPS 180 / RFC 3174 vectors: empty, one block, the two-block padding case, many blocks.
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      // Exactly one block of data: the padding needs a block of its own.
      {std::string(64, 'a'), "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
  };
  for (const auto& c : cases) {
    Sha1Digest d = sha1(c.input);
    // The failure message gives the length, not the input, since one input is a million octets
    // long.
    EXPECT_EQ(hex({reinterpret_cast<const char*>(d.data()), d.size()}), c.digest)
        << "length " << c.input.size();
  }
}

TEST(PacketWriter, HeaderLengthForms) {
  struct Case {
    size_t bodySize;
    std::string header;
  };
  const Case cases[] = {
      {0, bytes({0xC2, 0x00})},
      {191, bytes({0xC2, 0xBF})},
      {192, bytes({0xC2, 0xC0, 0x00})},
      {8383, bytes({0xC2, 0xDF, 0xFF})},
      {8384, bytes({0xC2, 0xFF, 0x00, 0x00, 0x20, 0xC0})},
      {70000, bytes({0xC2, 0xFF, 0x00, 0x01, 0x11, 0x70})},
  };
  for (const auto& c : cases) {
    std::string out;
    appendPacket(out, PacketTag::signature, std::string(c.bodySize, 'x'));
    ASSERT_EQ(out.size(), c.header.size() + c.bodySize);
    EXPECT_EQ(hex(out.substr(0, c.header.size())), hex(c.header)) << c.bodySize;
  }
}

TEST(PacketWriter, TagGoesIntoTheNewFormatOctet) {
  std::string out;
  appendPacket(out, PacketTag::publicSubkey, "ab");
  appendPacket(out, PacketTag::secretKey, "");
  EXPECT_EQ(hex(out), "CE026162C500");
}

TEST(PacketWriter, Mpis) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  // The prefix counts bits from the highest set bit, after leading zero octets are dropped. 01 FF
  // has 1 + 8 = 9 bits and 7F 00 00 has 7 + 16 = 23, while zero becomes a bare count of 0.
  const Case cases[] = {
      {"", bytes({0, 0})},
      {bytes({0, 0}), bytes({0, 0})},
      {bytes({1}), bytes({0, 1, 1})},
      {bytes({0, 0x80}), bytes({0, 8, 0x80})},
      {bytes({0x01, 0xFF}), bytes({0, 9, 0x01, 0xFF})},
      {bytes({0x7F, 0x00, 0x00}), bytes({0, 23, 0x7F, 0, 0})},
  };
  for (const auto& c : cases) {
    std::string out;
    appendMpi(out, c.value);
    EXPECT_EQ(hex(out), hex(c.encoded)) << hex(c.value);
  }
  // A native point: 0x40 and 32 octets make 263 bits.
  std::string point(1, '\x40');
  point.append(32, '\0');
  std::string out;
  appendMpi(out, point);
  EXPECT_EQ(hex(out.substr(0, 3)), "010740");
  EXPECT_EQ(out.size(), 35u);
}

TEST(PacketWriter, SubpacketsCarryLengthTypeAndCriticalBit) {
  std::string out;
  appendSubpacket(out, SubpacketType::keyFlags, true, "\x03");
  appendSubpacket(out, SubpacketType::features, false, "\x01");
  EXPECT_EQ(hex(out), "029B03021E01");

  // The length counts the type octet: a 191-octet value needs the two-octet form.
  std::string longer;
  appendSubpacket(longer, SubpacketType::notation, false, std::string(191, 'v'));
  EXPECT_EQ(hex(longer.substr(0, 3)), "C00014");
  std::string shorter;
  appendSubpacket(shorter, SubpacketType::notation, false, std::string(190, 'v'));
  EXPECT_EQ(hex(shorter.substr(0, 2)), "BF14");
}

TEST(PacketWriter, NotationValueLayout) {
  // Four flag octets come first, then the name and value lengths in two octets each, then both
  // texts with no separator.
  EXPECT_EQ(hex(notationValue("a@b", "xy")),
            "00000000"
            "0003"
            "0002"
            "614062"
            "7879");
}

// RFC 8032 test 1 seed and RFC 7748 Alice's scalar, so both public points are published
// values; the fingerprint is the one sq and gpg computed from this exact key.
constexpr uint32_t kCreated = 1700000000;
constexpr std::string_view kExpectedFingerprint = "7629413EDCE0D2380410F05599933B470FD7C498";
const std::string kSeed =
    fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kScalar =
    fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");

// Each call makes a new object, because buildKey takes ownership of it. The copies are of fixed
// size, so both constants must decode to at least 32 octets.
std::unique_ptr<KeySecrets> knownSecrets() {
  auto s = std::make_unique<KeySecrets>();
  std::memcpy(s->primarySeed.data(), kSeed.data(), 32);
  std::memcpy(s->subkeyScalar.data(), kScalar.data(), 32);
  return s;
}

std::string pointHex(const Point& p) {
  return hex({reinterpret_cast<const char*>(p.data()), p.size()});
}

TEST(KeyWriter, KnownSecretsGiveKnownPointsAndFingerprint) {
  auto key = buildKey(kCreated, "name <mail>", knownSecrets());
  ASSERT_TRUE(key.ok()) << key.error().what();
  EXPECT_EQ(pointHex(key->primaryPoint),
            "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A");
  EXPECT_EQ(pointHex(key->subkeyPoint),
            "8520F0098930A754748B7DDCB43EF75A0DBF3A0D26381AF4EBA4A98EAA9B4E6A");
  Sha1Digest fpr = fingerprintOf(primaryPublicBody(*key));
  std::string fprText = hex({reinterpret_cast<const char*>(fpr.data()), fpr.size()});
  EXPECT_EQ(fprText, kExpectedFingerprint);
  // The key ID is the last eight octets of the fingerprint: 16 of its 40 hex digits, from digit 24
  // on.
  EXPECT_EQ(hex(keyIdOf(fpr)), fprText.substr(24));
}

TEST(KeyWriter, SecretScalarIsStoredClampedAndReversed) {
  auto key = buildKey(kCreated, "name <mail>", knownSecrets());
  ASSERT_TRUE(key.ok()) << key.error().what();
  auto secret = serializeSecretKey(*key);
  ASSERT_TRUE(secret.ok()) << secret.error().what();
  auto packets = testing::readPackets(*secret);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 5u);

  // Clamping turns the first octet 0x77 into 0x70 and the last 0x2a into 0x6a; the MPI
  // holds the octets in reverse.
  std::string clamped = kScalar;
  // Clamping clears the low three bits of the first octet; in the last it clears the top bit and
  // sets the next. The top octet 0x6a then has 7 significant bits, hence the MPI length 255, or
  // 00FF.
  clamped[0] = '\x70';
  clamped[31] = '\x6a';
  std::string reversed(clamped.rbegin(), clamped.rend());
  const std::string& subkey = (*packets)[3].body;
  std::string publicBody = subkeyPublicBody(*key);
  ASSERT_EQ(subkey.substr(0, publicBody.size()), publicBody);
  EXPECT_EQ(
      hex(subkey.substr(publicBody.size())),
      "00"
      "00FF" +
          hex(reversed) + [&] {
            // The checksum adds up the MPI with its two length octets, modulo 65536. The leading
            // 00 for unprotected material is not part of the sum.
            unsigned sum = 0x00 + 0xFF;
            for (unsigned char c : reversed) sum += c;
            char buf[5];
            std::snprintf(buf, sizeof buf, "%04X", sum & 0xffff);
            return std::string(buf);
          }());

  const std::string& primary = (*packets)[0].body;
  std::string primaryBody = primaryPublicBody(*key);
  ASSERT_EQ(primary.substr(0, primaryBody.size()), primaryBody);
  unsigned sum = 0x01 + 0x00;  // the seed's top octet 0x9d has all 8 bits: 256 bits
  for (unsigned char c : kSeed) sum += c;
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04X", sum & 0xffff);
  EXPECT_EQ(hex(primary.substr(primaryBody.size())),
            "00"
            "0100" +
                hex(kSeed) + buf);
}

TEST(KeyWriter, SaltsMakeEachSignatureFresh) {
  auto a = buildKey(kCreated, "name <mail>", knownSecrets());
  auto b = buildKey(kCreated, "name <mail>", knownSecrets());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(primaryPublicBody(*a), primaryPublicBody(*b));
  // Ed25519 gives the same signature for the same key and message, so with equal inputs a
  // difference shows that the signed content itself changed.
  EXPECT_NE(a->certification, b->certification);
  EXPECT_NE(a->binding, b->binding);
}

TEST(KeyWriter, PublicSerializationCarriesNoSecret) {
  auto key = buildKey(kCreated, "name <mail>", knownSecrets());
  ASSERT_TRUE(key.ok());
  auto full = serializePublicKey(*key);
  auto stripped = serializePublicKey(publicPart(*key));
  ASSERT_TRUE(full.ok() && stripped.ok());
  EXPECT_EQ(*full, *stripped);
  EXPECT_EQ(full->find(kSeed), std::string::npos);
  EXPECT_EQ(publicPart(*key).secrets, nullptr);
}

TEST(KeyWriter, RefusesIncompleteKeys) {
  auto key = buildKey(kCreated, "name <mail>", knownSecrets());
  ASSERT_TRUE(key.ok());

  auto noSecret = serializeSecretKey(publicPart(*key));
  ASSERT_FALSE(noSecret.ok());
  EXPECT_EQ(noSecret.error().what(), "key holds no secret material");

  // Starts from a complete key and clears one field, so the missing binding is the sole reason
  // left for the refusal.
  Ed25519Key unsigned_ = publicPart(*key);
  unsigned_.binding.clear();
  EXPECT_FALSE(serializePublicKey(unsigned_).ok());

  EXPECT_FALSE(buildKey(kCreated, "name <mail>", nullptr).ok());
  EXPECT_FALSE(buildKey(kCreated, "", knownSecrets()).ok());
}

}  // namespace
}  // namespace vevuzezu::pgp
