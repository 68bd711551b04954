// Bounds on a peer's key, measured from its text and packet headers before any signature
// is verified: a key whose parts are repeated costs a verification per copy otherwise.

#include "vevuzezu/asymcrypt/key_bounds.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

namespace vevuzezu {
namespace {

constexpr size_t kNoTextLimit = std::numeric_limits<size_t>::max();

const KeyPair& ownKeys() {
  static const KeyPair kp = [] {
    auto made = NewKeyPair();
    EXPECT_TRUE(made.ok());
    return *made;
  }();
  return kp;
}

// The five packets of a key of our own: primary key, user ID, its certification, the
// encryption subkey and its binding signature.
struct Parts {
  std::string octets;
  std::vector<std::string_view> p;
  std::string_view primary() const { return p[0]; }
  std::string_view userId() const { return p[1]; }
  std::string_view certification() const { return p[2]; }
  std::string_view subkey() const { return p[3]; }
  std::string_view binding() const { return p[4]; }
};

const Parts& parts() {
  static const Parts parts = [] {
    Parts out;
    out.octets = *decodeKeyText(ownKeys().Public);
    auto packets = pgp::readPackets(out.octets);
    EXPECT_TRUE(packets.ok());
    for (const auto& packet : *packets) out.p.push_back(packet.raw);
    EXPECT_EQ(out.p.size(), 5u);
    return out;
  }();
  return parts;
}

// The key text of `packets` in order, each repeated as often as its count says.
std::string keyText(const std::vector<std::pair<std::string_view, int>>& packets) {
  std::string octets;
  for (const auto& [packet, times] : packets)
    for (int i = 0; i < times; ++i) octets.append(packet);
  return encodeKeyText(octets);
}

TEST(KeyBounds, TheSystemsOwnKeysPass) {
  EXPECT_TRUE(checkKeyBounds(ownKeys().Public, kDefaultKeyTextLimit).ok());
  EXPECT_TRUE(checkKeyBounds(ownKeys().Private, kDefaultKeyTextLimit).ok());
}

TEST(KeyBounds, CountsEachPartOfTheKey) {
  const Parts& k = parts();
  const struct Case {
    const char* name;
    std::string text;
    bool passes;
  } cases[] = {
      {"one of each",
       keyText({{k.primary(), 1},
                {k.userId(), 1},
                {k.certification(), 1},
                {k.subkey(), 1},
                {k.binding(), 1}}),
       true},
      {"subkeys at the bound",
       keyText({{k.primary(), 1},
                {k.userId(), 1},
                {k.certification(), 1},
                {std::string(k.subkey()) + std::string(k.binding()), 4}}),
       true},
      {"one subkey more",
       keyText({{k.primary(), 1},
                {k.userId(), 1},
                {k.certification(), 1},
                {std::string(k.subkey()) + std::string(k.binding()), 5}}),
       false},
      {"the subkey and its binding a thousand times",
       keyText({{k.primary(), 1},
                {k.userId(), 1},
                {k.certification(), 1},
                {std::string(k.subkey()) + std::string(k.binding()), 1000}}),
       false},
      {"user IDs at the bound",
       keyText({{k.primary(), 1},
                {std::string(k.userId()) + std::string(k.certification()), 4},
                {k.subkey(), 1},
                {k.binding(), 1}}),
       true},
      {"one user ID more",
       keyText({{k.primary(), 1},
                {std::string(k.userId()) + std::string(k.certification()), 5},
                {k.subkey(), 1},
                {k.binding(), 1}}),
       false},
      {"signatures on the subkey at the bound",
       keyText({{k.primary(), 1},
                {k.userId(), 1},
                {k.certification(), 1},
                {k.subkey(), 1},
                {k.binding(), 4}}),
       true},
      {"one signature more on the subkey",
       keyText({{k.primary(), 1},
                {k.userId(), 1},
                {k.certification(), 1},
                {k.subkey(), 1},
                {k.binding(), 5}}),
       false},
      {"one signature more on the user ID",
       keyText({{k.primary(), 1},
                {k.userId(), 1},
                {k.certification(), 5},
                {k.subkey(), 1},
                {k.binding(), 1}}),
       false},
      {"one signature more on the primary key",
       keyText({{k.primary(), 1}, {k.certification(), 5}, {k.userId(), 1}, {k.certification(), 1}}),
       false},
      {"signatures counted per component, not per key",
       keyText({{k.primary(), 1},
                {k.userId(), 1},
                {k.certification(), 4},
                {std::string(k.subkey()) + std::string(k.binding()) + std::string(k.binding()) +
                     std::string(k.binding()) + std::string(k.binding()),
                 4}}),
       true},
      {"a second primary key",
       keyText(
           {{std::string(k.primary()) + std::string(k.userId()) + std::string(k.certification()),
             2}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = checkKeyBounds(c.text, kNoTextLimit);
    EXPECT_EQ(st.ok(), c.passes) << (st.ok() ? "" : st.error().what());
    if (!st.ok()) {
      EXPECT_EQ(st.error().code(), ErrorCode::limitExceeded);
    }
  }
}

TEST(KeyBounds, TextSizeIsMeasuredFirst) {
  const std::string text = ownKeys().Public;
  EXPECT_TRUE(checkKeyBounds(text, text.size()).ok());
  const auto over = checkKeyBounds(text, text.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), ErrorCode::limitExceeded);
  // Line breaks are octets of the text like any other.
  EXPECT_FALSE(checkKeyBounds(text.substr(0, 4) + "\r\n" + text.substr(4), text.size()).ok());
  // Beyond the size nothing is decoded: text that is no base64 is refused all the same.
  EXPECT_FALSE(checkKeyBounds(std::string(100, '*'), 99).ok());
}

TEST(KeyBounds, TextsHoldingNoKeyAreLeftToTheReaders) {
  // Their own errors say what is wrong with them (no key, not base64, no packets).
  for (const std::string text : {"", "not*base64", "Zm9v", "////"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(checkKeyBounds(text, kDefaultKeyTextLimit).ok());
  }
}

}  // namespace
}  // namespace vevuzezu
