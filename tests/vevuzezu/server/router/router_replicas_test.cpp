// Acknowledged only once the replicas hold it: with storeReplicas N > 0, a request that stored
// messages is answered only after N replicas confirmed those writes. The store is a real master
// with a real replica
// (--replicaof); what the replica holds is read from the replica itself the moment the answer
// is back, with no waiting: whatever an answer promised must already be there.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/router_fixture.hpp"
#include "tests/support/wait.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace kestotest {
namespace {

using namespace std::chrono_literals;
using vevuzezu::ErrorCode;

// WAIT gets most of it (see replicaWaitTime): short, so that a replica that never answers
// costs the test little; long enough for a loaded machine's replica to acknowledge.
constexpr auto kCommandTimeout = 1500ms;

class ReplicasTest : public SectionTest {
 protected:
  static void SetUpTestSuite() {
    SectionTest::SetUpTestSuite();
    replica_ = std::make_unique<RedisServer>(
        std::vector<std::string>{"--replicaof", "127.0.0.1", std::to_string(redis().port())});
  }
  static void TearDownTestSuite() {
    replica_.reset();
    SectionTest::TearDownTestSuite();
  }

  void SetUp() override {
    if (!replica_->running()) replica_->start();
    SectionTest::SetUp();
    ASSERT_TRUE(waitUntil([] { return replicaOnline(); }, 30s))
        << "the replica did not catch up with the master";
  }

  // The master counts one replica that is online and has acknowledged everything so far.
  static bool replicaOnline() {
    const auto info = redis().command({"INFO", "replication"}).str();
    return info.find("connected_slaves:1") != std::string::npos &&
           info.find("state=online") != std::string::npos;
  }

  // A router asking for `replicas` replicas, its store commands bounded by kCommandTimeout.
  std::unique_ptr<vevuzezu::server::RedisRouter> routerWaitingFor(std::int64_t replicas) {
    vevuzezu::server::StoreOptions store;
    store.address = redis().address();
    store.commandTimeout = kCommandTimeout;
    auto client = vevuzezu::server::StoreClient::create(io_.executor(), std::move(store));
    EXPECT_TRUE(client.ok()) << client.error().what();
    if (!client.ok()) return nullptr;
    auto options = roomyOptions();
    options.storeReplicas = replicas;
    return std::make_unique<vevuzezu::server::RedisRouter>(identity_, std::move(*client),
                                                           kDefaultCap, options);
  }

  static StoreProbe onReplica() { return StoreProbe(*replica_); }

  static inline std::unique_ptr<RedisServer> replica_;
};

// A store: acknowledged when enough replicas confirm (and then on the replica already),
// refused as a store failure when they do not, whatever the master holds.
TEST_F(ReplicasTest, StoreIsAcknowledgedOnlyOnceEnoughReplicasHoldIt) {
  const struct {
    const char* name;
    std::int64_t asked;
    bool replicaRunning;
    bool acknowledged;
  } cases[] = {
      {"one replica asked, one running", 1, true, true},
      {"two replicas asked, one running", 2, true, false},
      {"one replica asked, the replica stopped", 1, false, false},
      {"none asked, the replica stopped: no waiting at all", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!replica_->running()) replica_->start();
    redis().flushAll();
    ASSERT_TRUE(waitUntil([] { return replicaOnline(); }, 30s));
    if (!c.replicaRunning) replica_->stop();
    auto router = routerWaitingFor(c.asked);
    ASSERT_NE(router, nullptr);

    const auto r =
        route(storeRequest({userMessage("K", "kept", "U")}, "sender-key", "req-1"), router.get());
    if (c.acknowledged) {
      ASSERT_TRUE(r.ok()) << r.error().what();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->uuid_ack(), "req-1");
    } else {
      ASSERT_FALSE(r.ok()) << "acknowledged without the replicas asked for";
      EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
    }
    // The master holds the message either way: a retry stores the same bytes again, once.
    EXPECT_EQ(zset("msg:K").size(), 1u);
    if (c.replicaRunning && c.acknowledged) {
      EXPECT_EQ(onReplica().zset("msg:K").size(), 1u) << "acknowledged before the replica had it";
      EXPECT_EQ(onReplica().setMembers("dvyrq:U"), std::vector<std::string>{"sender-key"});
    }
    // With none asked, the replicas are never asked: no marker was written.
    EXPECT_EQ(exists("replicas:mark"), c.asked > 0);
  }
}

// A pull does not wait for replicas: its messages leave the store only once the reply
// carrying them reached the client (leased until then), so a failover that lost their
// removal brings delivered messages back (at least once) and never loses one. With the
// replica stopped the pull is answered all the same; with it running the replica follows.
TEST_F(ReplicasTest, PullIsAnsweredWithoutWaitingForReplicas) {
  for (const bool replicaRunning : {true, false}) {
    SCOPED_TRACE(replicaRunning ? "replica running" : "replica stopped");
    if (!replica_->running()) replica_->start();
    redis().flushAll();
    ASSERT_TRUE(waitUntil([] { return replicaOnline(); }, 30s));
    auto router = routerWaitingFor(1);
    ASSERT_NE(router, nullptr);
    ASSERT_TRUE(route(storeRequest({userMessage("K", "pulled", "U")}), router.get()).ok());
    ASSERT_EQ(zset("msg:K").size(), 1u);
    if (!replicaRunning) replica_->stop();

    const auto r = route(pullRequest({"K"}), router.get());
    ASSERT_TRUE(r.ok()) << r.error().what();
    ASSERT_TRUE(r->has_value());
    ASSERT_EQ((*r)->chat_size(), 1);
    EXPECT_EQ((*r)->chat(0).payload(), "pulled");
    EXPECT_FALSE(exists("msg:K"));
    EXPECT_EQ(zset("dvy:sender-key").size(), 1u);
    if (replicaRunning) {
      EXPECT_TRUE(waitUntil([] { return !onReplica().exists("msg:K"); }));
    }
  }
}

}  // namespace
}  // namespace kestotest
