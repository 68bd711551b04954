// What identifies one sealing must not change when anyone re-encodes the framing of a
// captured envelope, and must differ between two sealings of the same plaintext: the
// replay check stands on both. The messages are sealed by the library itself; the
// re-encodings are written here octet by octet.

#include "vevuzezu/asymcrypt/sealing_facts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/recipients.hpp"

namespace {

using vevuzezu::readSealingFacts;
using vevuzezu::SealingFacts;

// One packet with its framing taken off. Only the tag and the joined body remain, so the same
// packet can be written out again with a different header or length form.
struct Packet {
  int tag;
  std::string body;
};

// Every packet of `octets`, bodies joined across partial lengths.
std::vector<Packet> unframe(std::string_view octets) {
  std::vector<Packet> out;
  std::size_t pos = 0;
  // The cast stops octets above 0x7F from turning negative where char is signed, and at() throws
  // when a header octet would lie past the end.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(octets.at(i)); };
  while (pos < octets.size()) {
    const std::uint8_t first = byte(pos++);
    Packet p;
    // Bit 6 clear marks the old header format: the tag sits in bits 2 to 5 and the low two bits
    // pick the width of the length. For example 0x85 gives tag 1 and a two-octet length.
    if ((first & 0x40) == 0) {
      p.tag = (first >> 2) & 0x0f;
      const std::size_t n = std::size_t{1} << (first & 3);
      std::size_t len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | byte(pos + i);
      pos += n;
      p.body = std::string(octets.substr(pos, len));
      pos += len;
    } else {
      p.tag = first & 0x3f;
      for (bool partial = true; partial;) {
        const std::uint8_t b = byte(pos++);
        std::size_t len = 0;
        partial = false;
        if (b < 192) {
          len = b;
        } else if (b < 224) {
          // The two-octet form carries on where one octet ends: 192 followed by 0 means 192, and
          // 223 followed by 255 means 8383.
          len = ((b - 192u) << 8) + byte(pos++) + 192u;
        } else if (b == 255) {
          for (int i = 0; i < 4; ++i) len = len << 8 | byte(pos + i);
          pos += 4;
        } else {
          // A partial length is a power of two, so 0xE9 gives 512. Another length octet, with no
          // tag before it, follows the piece, which is why the loop goes round again.
          len = std::size_t{1} << (b & 0x1f);
          partial = true;
        }
        p.body += octets.substr(pos, len);
        pos += len;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string be32(std::size_t n) {
  // Each cast keeps the low eight bits, most significant octet first: 3000 becomes 00 00 0B B8.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// New format with a five-octet length.
std::string newFormat(const Packet& p) {
  // 0xFF in the length position announces that four length octets follow.
  return std::string(1, static_cast<char>(0xC0 | p.tag)) + "\xFF" + be32(p.body.size()) + p.body;
}
// Old format with a four-octet length, for the tags it can name (up to 15).
std::string oldFormat(const Packet& p) {
  // The old header has four bits for the tag, so a larger one such as 18 keeps the new format and
  // the joined message may mix both.
  if (p.tag > 15) return newFormat(p);
  // The low bits 2 select a four-octet length (1 << 2), matching be32; tag 1 therefore starts with
  // 0x86.
  return std::string(1, static_cast<char>(0x80 | (p.tag << 2) | 2)) + be32(p.body.size()) + p.body;
}
// New format in partial pieces of 512 octets, then the rest.
std::string partialPieces(const Packet& p) {
  std::string out(1, static_cast<char>(0xC0 | p.tag));
  std::string_view rest = p.body;
  // Strictly greater, so the closing piece of a longer body is never empty: 1024 octets become one
  // partial piece of 512 and a final piece of 512.
  while (rest.size() > 512) {
    out += static_cast<char>(0xE9);  // 2^9
    out += rest.substr(0, 512);
    rest.remove_prefix(512);
  }
  // The tag octet is already in out, so it is cut from the framed remainder. The definite length
  // left in front is what ends the packet.
  return out + newFormat({p.tag, std::string(rest)}).substr(1);
}

std::string join(const std::vector<Packet>& packets,
                 const std::function<std::string(const Packet&)>& frame) {
  std::string out;
  for (const auto& p : packets) out += frame(p);
  return out;
}

// Both key pairs are made once and shared by the tests of this suite. Messages go from the client
// to the server: encrypted to the server's public key and signed with the client's private key.
class SealingFactsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = vevuzezu::NewKeyPair();
    auto client = vevuzezu::NewKeyPair();
    ASSERT_TRUE(server && client);
    server_ = *server;
    client_ = *client;
  }
  static vevuzezu::EncryptedMessage seal(const std::string& plaintext) {
    auto sealed = vevuzezu::AsymEncryptAndSign(server_.Public, client_.Private, plaintext);
    EXPECT_TRUE(sealed) << sealed.error().what();
    return *sealed;
  }
  static vevuzezu::KeyPair server_;
  static vevuzezu::KeyPair client_;
};
vevuzezu::KeyPair SealingFactsTest::server_;
vevuzezu::KeyPair SealingFactsTest::client_;

TEST_F(SealingFactsTest, DigestSurvivesEveryReframing) {
  // Large enough for the data packet to come in partial pieces.
  const auto sealed = seal(std::string(3000, 'p'));
  const auto original = readSealingFacts(sealed.Data, sealed.Signature);
  ASSERT_EQ(original.kind, SealingFacts::Kind::encrypted);
  ASSERT_EQ(original.digest.size(), 16u);
  ASSERT_TRUE(original.signedAt.has_value());

  const auto packets = unframe(sealed.Data);
  // The cases below need a session key packet in front, which gets duplicated, and a data packet
  // after it.
  ASSERT_GE(packets.size(), 2u);
  const Packet marker{10, "PGP"};
  auto withExtraSessionKey = packets;
  withExtraSessionKey.insert(withExtraSessionKey.begin(), packets.front());
  auto withMarker = packets;
  withMarker.insert(withMarker.begin(), marker);

  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"new-format headers", join(packets, newFormat)},
      {"old-format headers", join(packets, oldFormat)},
      {"partial pieces", join(packets, partialPieces)},
      {"a marker packet in front", join(withMarker, newFormat)},
      {"a session key packet twice", join(withExtraSessionKey, oldFormat)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature is passed unchanged, so any difference in the result can come only from the
    // message's framing.
    const auto facts = readSealingFacts(c.message, sealed.Signature);
    EXPECT_EQ(facts.kind, SealingFacts::Kind::encrypted);
    EXPECT_EQ(facts.digest, original.digest);
  }
}

TEST_F(SealingFactsTest, EachSealingHasItsOwnDigest) {
  const auto a = seal("the same request");
  const auto b = seal("the same request");
  const auto fa = readSealingFacts(a.Data, a.Signature);
  const auto fb = readSealingFacts(b.Data, b.Signature);
  ASSERT_EQ(fa.kind, SealingFacts::Kind::encrypted);
  // Plaintext and keys are the same for both, so a digest derived from those alone would be equal
  // and fail here.
  EXPECT_NE(fa.digest, fb.digest);
}

TEST_F(SealingFactsTest, SignatureTimeIsTheEarliestAndExtraPacketsCannotMakeItYounger) {
  const auto sealed = seal("timed");
  const auto facts = readSealingFacts(sealed.Data, sealed.Signature);
  ASSERT_TRUE(facts.signedAt.has_value());
  // Another signature packet, its hashed creation time an hour later, in front.
  auto sig = unframe(sealed.Signature);
  ASSERT_EQ(sig.size(), 1u);
  std::string younger = sig[0].body;
  // In a version 4 signature body the two octets at offset 4 hold the size of the hashed
  // subpackets, which start at offset 6.
  const std::size_t hashedLen =
      static_cast<std::uint8_t>(younger[4]) << 8 | static_cast<std::uint8_t>(younger[5]);
  bool changed = false;
  for (std::size_t pos = 6; pos < 6 + hashedLen;) {
    const std::size_t len = static_cast<std::uint8_t>(younger[pos]);  // short lengths only
    // The mask drops the critical bit. Type 2 is the creation time, and its length of 5 counts the
    // type octet plus four octets of time.
    if ((younger[pos + 1] & 0x7f) == 2 && len == 5) {
      const std::uint32_t t = *facts.signedAt + 3600;
      // Skips the length and type octets. Four octets replace four, so hashedLen and the later
      // offsets stay valid.
      younger.replace(pos + 2, 4, be32(t));
      changed = true;
    }
    pos += 1 + len;
  }
  // Without a real change both packets would carry the same time and the final check would prove
  // nothing.
  ASSERT_TRUE(changed);
  const std::string both = newFormat({2, younger}) + sealed.Signature;
  EXPECT_EQ(readSealingFacts(sealed.Data, both).signedAt, facts.signedAt);
}

TEST_F(SealingFactsTest, FramingThatCannotBeFollowedIsSaidSo) {
  const auto sealed = seal("cut");
  const auto packets = unframe(sealed.Data);
  // A five-octet length makes the header 6 octets, so the cut keeps the first packet whole plus
  // two octets of the second: its tag and the 0xFF, with the length itself gone.
  const std::string truncated = join(packets, newFormat).substr(0, packets.front().body.size() + 8);
  EXPECT_EQ(readSealingFacts(truncated, sealed.Signature).kind, SealingFacts::Kind::unreadable);
  EXPECT_EQ(readSealingFacts("", sealed.Signature).kind, SealingFacts::Kind::unreadable);
  // A literal data packet at the top: not encrypted, the plaintext stands for it.
  EXPECT_EQ(readSealingFacts(newFormat({11, "b\0\0\0\0\0plain"}), sealed.Signature).kind,
            SealingFacts::Kind::unencrypted);
}

// Whom a message is for, read from its framing as the sealing facts are: a server holding
// several keys picks the one to open it with by these, through any framing a sender used.
TEST(SessionKeyRecipients, KeyIdsOfTheSessionKeyPacketsInTheirOrder) {
  using vevuzezu::pgp::KeyId;
  const std::string idA = "\x11\x22\x33\x44\x55\x66\x77\x88";
  const std::string idB = "\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8";
  const std::string zeros(8, '\0');
  const std::string fingerprintB = std::string(12, '\x5A') + idB;  // version 4: ID at its end
  const auto v3 = [](const std::string& id) { return Packet{1, "\x03" + id + "\x12rest"}; };
  const auto v6 = [](char keyVersion, const std::string& fp) {
    return Packet{1, "\x06" + std::string(1, static_cast<char>(fp.size() + 1)) + keyVersion + fp +
                         "\x19rest"};
  };
  const Packet marker{10, "PGP"};
  const Packet data{18, std::string("\x01", 1) + std::string(40, 'x')};
  const auto toId = [](const std::string& octets) {
    KeyId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(octets[i]);
    return id;
  };
  const struct {
    const char* name;
    std::string message;
    std::vector<KeyId> expected;
  } cases[] = {
      {"one, new format", join({v3(idA), data}, newFormat), {toId(idA)}},
      {"one, old format", join({v3(idA), data}, oldFormat), {toId(idA)}},
      {"two, after a marker",
       join({marker, v3(idB), v3(idA), data}, newFormat),
       {toId(idB), toId(idA)}},
      {"version 6 naming a version 4 key",
       join({v6(4, fingerprintB), data}, newFormat),
       {toId(idB)}},
      {"anonymous recipients are nobody",
       join({v3(zeros), v6(4, ""), v3(idA), data}, newFormat),
       {toId(idA)}},
      {"a session key packet after the data is not read",
       join({v3(idA), data, v3(idB)}, newFormat),
       {toId(idA)}},
      {"not encrypted", newFormat({11, "b\0\0\0\0\0plain"}), {}},
      {"cut short", join({v3(idA)}, newFormat).substr(0, 8), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vevuzezu::sessionKeyRecipients(c.message), c.expected);
  }

  // What the library seals names the recipient's encryption subkey, one of its key IDs.
  auto kp = vevuzezu::NewKeyPair();
  ASSERT_TRUE(kp.ok());
  auto sealed = vevuzezu::AsymEncryptAndSign(kp->Public, kp->Private, "hello");
  ASSERT_TRUE(sealed.ok());
  const auto named = vevuzezu::sessionKeyRecipients(sealed->Data);
  ASSERT_EQ(named.size(), 1u);
  auto ids = vevuzezu::keyIdsOfKeyText(kp->Public);
  ASSERT_TRUE(ids.ok()) << ids.error().what();
  EXPECT_EQ(ids->size(), 2u);  // the primary key and its subkey
  EXPECT_NE(std::find(ids->begin(), ids->end(), named[0]), ids->end());
  EXPECT_NE(ids->front(), named[0]);  // the subkey's, not the primary's
}

}  // namespace
