// Cluster hash slots and the list of seed nodes. The expected slots are the answers of
// redis-cli CLUSTER KEYSLOT on a cluster-enabled redis-server 7.0.

#include "vevuzezu/server/store/key_slot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vevuzezu/server/store/address.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/replica_wait.hpp"

namespace vevuzezu::server {
namespace {

TEST(KeySlot, MatchesTheStore) {
  const struct {
    std::string key;
    int slot;
  } cases[] = {
      {"", 0},
      {"foo", 12182},
      {"123456789", 12739},
      {"msg:abc", 13808},
      {"msgch:abc", 10156},
      {"dvyrq:5f2c1a", 3888},
      {"statistics:messages:total", 4876},
      {"\xff", 7920},
      // A tag: only what is between the first '{' and the next '}' counts.
      {"zqiv:{Ab3dE}", 3321},
      {"zqpw:{Ab3dE}", 3321},
      {"Ab3dE", 3321},
      {"{user1000}.following", 3443},
      {"a{b}{c}", 3300},
      {"foo{bar}baz{", 5061},
      // No tag: an empty one, an unclosed one, a '}' before the '{'.
      {"{}x", 10595},
      {"a{}{b}", 15033},
      {"{", 4092},
      {"x{y", 2740},
      {"}{z}", 8157},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(keySlot(c.key), c.slot);
  }
}

// Every slot has a tag, of letters and digits and at most three long; a mailbox's byte
// total shares the slot of the mailbox whatever braces the lookup key holds. The slot of
// "0", 13907, is CRC16/XMODEM of that one octet, computed apart.
TEST(KeySlot, EverySlotHasAShortTagAndTheByteTotalSharesTheMailboxSlot) {
  for (std::uint32_t slot = 0; slot < kClusterSlots; ++slot) {
    const auto tag = slotTag(static_cast<std::uint16_t>(slot));
    ASSERT_FALSE(tag.empty()) << slot;
    ASSERT_LE(tag.size(), 3u) << slot;
    ASSERT_EQ(keySlot("x{" + std::string(tag) + "}y{z}"), slot) << tag;
  }
  EXPECT_EQ(keySlot("{0}"), 13907);
  EXPECT_EQ(slotTag(13907), "0");
  for (const char* lookupKey : {"", "abc", "{tag}rest", "a{b}c{d}", "}{", "{}", "\xff{"}) {
    SCOPED_TRACE(lookupKey);
    EXPECT_EQ(keySlot(keys::mailboxBytes(lookupKey)), keySlot(keys::messages(lookupKey)));
    EXPECT_EQ(keys::mailboxBytesOf(keys::messages(lookupKey)), keys::mailboxBytes(lookupKey));
  }
}

TEST(ClusterSeeds, ParsesOrRejects) {
  auto seeds = parseClusterSeeds("127.0.0.1:7000,redis-b:7001,[::1]:7002");
  ASSERT_TRUE(seeds.ok()) << seeds.error().what();
  ASSERT_EQ(seeds->size(), 3u);
  EXPECT_EQ((*seeds)[0].text(), "127.0.0.1:7000");
  EXPECT_EQ((*seeds)[1].text(), "redis-b:7001");
  EXPECT_EQ((*seeds)[2].text(), "[::1]:7002");

  for (const char* bad : {"", ",", "a:1,", ",a:1", "a:1,,b:2", "a:1,b", "a:1;b:2", "a:70000"}) {
    SCOPED_TRACE(bad);
    auto r = parseClusterSeeds(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().what().find("invalid redis cluster seeds"), std::string::npos);
  }
}

// The marker that WAIT follows must live on the master that took the writes: in a cluster,
// one marker per slot, in that very slot.
TEST(KeySlot, ReplicaMarkerLivesInTheSlotItIsMadeFor) {
  for (int slot : {0, 1, 3321, 8191, 12182, 16383}) {
    SCOPED_TRACE(slot);
    const auto key = replicaMarkKey(static_cast<std::uint16_t>(slot));
    EXPECT_EQ(keySlot(key), slot) << key;
    EXPECT_TRUE(key.starts_with("replicas:mark:{")) << key;
  }
}

}  // namespace
}  // namespace vevuzezu::server
