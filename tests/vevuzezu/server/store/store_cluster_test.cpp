// The store client against a real 3-master Redis Cluster: commands reach the master of
// their slot, keys of one tag stay together, redirections (MOVED after a slot moved, ASK
// while it moves) are followed, and a master that is down fails only its own slots.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/free_port.hpp"
#include "tests/support/io_threads.hpp"
#include "tests/support/redis_cluster.hpp"
#include "vevuzezu/server/store/key_slot.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {
namespace {

using namespace std::chrono_literals;
using kestotest::IoThreads;
using kestotest::RedisCluster;

class StoreClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = std::make_unique<RedisCluster>(3); }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(cluster_->waitHealthy());
    cluster_->flushAll();
  }

  std::unique_ptr<StoreClient> createClient(std::string seeds,
                                            std::chrono::milliseconds timeout = 5000ms) {
    StoreOptions o;
    o.clusterSeeds = std::move(seeds);
    o.commandTimeout = timeout;
    o.connectTimeout = timeout;
    auto c = StoreClient::create(io_.executor(), std::move(o));
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }
  Result<Reply> cmd(StoreClient& c, std::vector<std::string> args) {
    return io_.run([&] { return c.command(args); });
  }
  static RedisCluster& cluster() { return *cluster_; }

  IoThreads io_{2};
  static std::unique_ptr<RedisCluster> cluster_;
};

std::unique_ptr<RedisCluster> StoreClusterTest::cluster_;

TEST_F(StoreClusterTest, CommandsReachTheMasterOfTheirSlot) {
  // One seed is enough: it tells the client the whole cluster.
  auto client = createClient(cluster().nodes()[1]->address());
  for (int i = 0; i < 60; ++i) {
    const std::string key = "msg:" + std::to_string(i);
    auto r = cmd(*client, {"ZADD", key, "1", "m" + std::to_string(i)});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(cluster().masterOfKey(key).command({"ZCOUNT", key, "-inf", "+inf"}).integer(), 1);
  }
  for (auto n : cluster().keysPerNode()) EXPECT_GT(n, 0);
  auto got = cmd(*client, {"ZCOUNT", "msg:7", "-inf", "+inf"});
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->integer(), 1);

  // A script is routed by its first declared key.
  auto eval = cmd(*client, {"EVAL", "return redis.call('ZCARD', KEYS[1])", "1", "msg:42"});
  ASSERT_TRUE(eval) << eval.error().what();
  EXPECT_EQ(eval->integer(), 1);
}

TEST_F(StoreClusterTest, KeysOfOneTagShareASlotAndOthersAreRefused) {
  auto client = createClient(cluster().seeds());
  auto together = cmd(*client, {"MSETNX", "zqiv:{Ab3dE}", "payload", "zqpw:{Ab3dE}", "pw"});
  ASSERT_TRUE(together) << together.error().what();
  EXPECT_EQ(together->integer(), 1);
  auto& home = cluster().masterOfKey("Ab3dE");
  EXPECT_EQ(home.command({"GET", "zqpw:{Ab3dE}"}).str(), "pw");

  // Keys of two slots in one command: refused by the store, nothing written.
  ASSERT_NE(keySlot("zqiv:x"), keySlot("zqpw:x"));
  auto apart = cmd(*client, {"MSETNX", "zqiv:x", "payload", "zqpw:x", "pw"});
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().code(), ErrorCode::unavailable);
  EXPECT_NE(apart.error().what().find("CROSSSLOT"), std::string::npos) << apart.error().what();
  EXPECT_TRUE(cluster().masterOfKey("zqiv:x").command({"GET", "zqiv:x"}).isNil());
}

TEST_F(StoreClusterTest, FollowsASlotThatMoved) {
  auto client = createClient(cluster().seeds());
  const std::string key = "msg:moving";
  ASSERT_TRUE(cmd(*client, {"SET", key, "before"}));
  const int slot = cluster().slotOf(key);
  auto nodes = cluster().nodes();
  auto& from = cluster().masterOfKey(key);
  auto* to = nodes[0] == &from ? nodes[1] : nodes[0];

  // While the slot is half moved, a key still on the source is read there.
  cluster().moveSlot(slot, *to, [&] {
    auto r = cmd(*client, {"GET", key});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->str(), "before");
  });
  // The client's map still names the source: MOVED takes it to the target.
  auto after = cmd(*client, {"GET", key});
  ASSERT_TRUE(after) << after.error().what();
  EXPECT_EQ(after->str(), "before");
  EXPECT_EQ(to->command({"GET", key}).str(), "before");
  auto write = cmd(*client, {"SET", key, "after"});
  ASSERT_TRUE(write) << write.error().what();
  EXPECT_EQ(to->command({"GET", key}).str(), "after");
}

TEST_F(StoreClusterTest, AskedToTheImportingNodeWhileASlotMoves) {
  auto client = createClient(cluster().seeds());
  // Two keys of one slot: one is migrated by hand while the slot is half moved.
  const std::string moved = "{tagged}moved";
  const std::string stays = "{tagged}stays";
  const std::string fresh = "{tagged}fresh";
  ASSERT_TRUE(cmd(*client, {"SET", moved, "m"}));
  ASSERT_TRUE(cmd(*client, {"SET", stays, "s"}));
  const int slot = cluster().slotOf(moved);
  auto nodes = cluster().nodes();
  auto& from = cluster().masterOf(slot);
  auto* to = nodes[0] == &from ? nodes[1] : nodes[0];
  cluster().moveSlot(slot, *to, [&] {
    auto m = from.command({"MIGRATE", "127.0.0.1", std::to_string(to->port()), moved, "0", "5000"});
    ASSERT_EQ(m.str(), "OK");
    struct Case {
      std::vector<std::string> args;
      std::string expected;
    };
    const Case cases[] = {
        {{"GET", stays}, "s"},        // still on the source
        {{"GET", moved}, "m"},        // ASK: on the target
        {{"SET", fresh, "f"}, "OK"},  // ASK: a new key goes to the target
        {{"GET", fresh}, "f"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      auto r = cmd(*client, c.args);
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->str(), c.expected);
    }
  });
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{moved, "m"}, {stays, "s"}, {fresh, "f"}}) {
    auto r = cmd(*client, {"GET", key});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->str(), value);
    EXPECT_EQ(to->command({"GET", key}).str(), value);
  }
}

TEST_F(StoreClusterTest, ServersNameEveryMasterForScans) {
  auto client = createClient(cluster().seeds());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(cmd(*client, {"SET", "msg:s" + std::to_string(i), "v"}));
  auto servers = io_.run([&] { return client->servers(); });
  ASSERT_TRUE(servers) << servers.error().what();
  ASSERT_EQ(servers->size(), 3u);
  std::size_t seen = 0;
  for (const auto& s : *servers) {
    auto r = io_.run([&] {
      return client->commandOn(s, std::vector<std::string>{"SCAN", "0", "COUNT", "1000"});
    });
    ASSERT_TRUE(r) << r.error().what();
    seen += r->elements()[1].elements().size();
  }
  EXPECT_EQ(seen, 30u);
}

TEST_F(StoreClusterTest, UnreachableSeedsFailAtOnce) {
  const int port = kestotest::freePort();
  auto client = createClient("127.0.0.1:" + std::to_string(port), 3000ms);
  auto r = cmd(*client, {"GET", "k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::unavailable);
  EXPECT_NE(r.error().what().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << r.error().what();
}

// A master that is down (no replica to take over) fails the commands of its own slots,
// within the command time-out; the other masters' keys keep working.
TEST(StoreClusterDown, AMasterDownFailsOnlyItsOwnSlots) {
  RedisCluster cluster(3);
  IoThreads io(2);
  StoreOptions o;
  o.clusterSeeds = cluster.seeds();
  o.commandTimeout = 500ms;
  auto client = StoreClient::create(io.executor(), o);
  ASSERT_TRUE(client) << client.error().what();
  auto run = [&](std::vector<std::string> args) {
    return io.run([&] { return (*client)->command(args); });
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("msg:d" + std::to_string(i));
  for (const auto& k : keys) ASSERT_TRUE(run({"SET", k, "v"}));

  auto& victim = cluster.masterOfKey(keys[0]);
  const int victimPort = victim.port();
  std::vector<bool> onVictim;
  for (const auto& k : keys) onVictim.push_back(cluster.masterOfKey(k).port() == victimPort);
  victim.kill();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    auto r = run({"GET", keys[i]});
    if (onVictim[i]) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::unavailable);
    } else {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_EQ(r->str(), "v");
    }
  }
}

}  // namespace
}  // namespace vevuzezu::server
