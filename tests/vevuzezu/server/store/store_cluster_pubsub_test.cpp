// The subscriber hub over a real 3-master Redis Cluster, with sharded publish/subscribe:
// each channel is subscribed on the master of its slot, one connection per master, and
// woken by SPUBLISH; a channel whose slot moves, or whose connection is dropped, is
// subscribed again on its owner and its waiters told to look at the store again.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/io_threads.hpp"
#include "tests/support/redis_cluster.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {
namespace {

using namespace std::chrono_literals;
using kestotest::IoThreads;
using kestotest::RedisCluster;
using kestotest::RedisServer;
using Clock = std::chrono::steady_clock;

class StoreClusterPubSubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = std::make_unique<RedisCluster>(3); }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(cluster_->waitHealthy());
    cluster_->flushAll();
    StoreOptions o;
    o.clusterSeeds = cluster_->seeds();
    o.commandTimeout = 5000ms;
    auto c = StoreClient::create(io_.executor(), std::move(o));
    ASSERT_TRUE(c) << c.error().what();
    client_ = std::move(*c);
  }
  void TearDown() override { client_.reset(); }

  static RedisCluster& cluster() { return *cluster_; }

  HubMembership join(std::vector<std::string> channels) {
    auto r = io_.run([&] { return client_->hub().join(channels); });
    EXPECT_TRUE(r) << r.error().what();
    if (!r) throw std::runtime_error("join failed");
    return std::move(*r);
  }
  std::optional<HubWake> next(HubMembership& m, std::chrono::milliseconds within = 10s) {
    auto r = io_.run([&] { return m.next(Clock::now() + within); });
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : std::nullopt;
  }
  // SPUBLISH through the client under test; the store answers how many heard it.
  std::int64_t publish(const std::string& channel) {
    auto r = io_.run(
        [&] { return client_->command(std::string(client_->publishCommand()), channel, "!"); });
    EXPECT_TRUE(r) << r.error().what();
    return r ? r->integer() : -1;
  }
  // Subscribers of a shard channel, as its owner counts them.
  static std::int64_t shardSubscribers(const RedisServer& node, const std::string& channel) {
    auto r = node.command({"PUBSUB", "SHARDNUMSUB", channel});
    return r.isArray() && r.elements().size() == 2 ? r.elements()[1].integer() : -1;
  }
  // The ids of the connections of `node` that hold a sharded subscription.
  static std::vector<std::string> shardSubscriberIds(const RedisServer& node) {
    std::istringstream list(node.command({"CLIENT", "LIST"}).str());
    std::vector<std::string> ids;
    for (std::string line; std::getline(list, line);) {
      if (line.find(" ssub=") != std::string::npos && line.find(" ssub=0 ") == std::string::npos &&
          line.starts_with("id=")) {
        ids.push_back(line.substr(3, line.find(' ') - 3));
      }
    }
    return ids;
  }
  static int shardSubscriberConnections(const RedisServer& node) {
    return static_cast<int>(shardSubscriberIds(node).size());
  }
  // Waits for `done`; the bound only keeps a hang from hanging the test.
  template <typename F>
  static bool eventually(F done) {
    const auto end = Clock::now() + 20s;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  RedisServer& otherMaster(const RedisServer& than) {
    for (auto* n : cluster().nodes()) {
      if (n != &than) return *n;
    }
    throw std::runtime_error("no other master");
  }

  IoThreads io_{1};  // the hub's waits need a strand or a one-thread io_context
  std::unique_ptr<StoreClient> client_;
  static std::unique_ptr<RedisCluster> cluster_;
};

std::unique_ptr<RedisCluster> StoreClusterPubSubTest::cluster_;

TEST_F(StoreClusterPubSubTest, EachChannelOnItsOwnerWithOneConnectionPerMaster) {
  std::vector<std::string> channels;
  std::set<int> owners;
  for (int i = 0; i < 12; ++i) {
    channels.push_back("msgch:spread-" + std::to_string(i));
    owners.insert(cluster().masterOfKey(channels.back()).port());
  }
  ASSERT_EQ(owners.size(), 3u) << "the channels do not cover every master";

  std::vector<HubMembership> members;
  for (const auto& c : channels) members.push_back(join({c}));
  for (const auto& c : channels) {
    SCOPED_TRACE(c);
    EXPECT_EQ(shardSubscribers(cluster().masterOfKey(c), c), 1);
  }
  for (auto* n : cluster().nodes()) EXPECT_EQ(shardSubscriberConnections(*n), 1) << n->address();

  // A plain PUBLISH reaches no hub in a cluster; SPUBLISH reaches the one waiter.
  EXPECT_EQ(cluster().masterOfKey(channels[0]).command({"PUBLISH", channels[0], "!"}).integer(), 0);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    SCOPED_TRACE(channels[i]);
    EXPECT_EQ(publish(channels[i]), 1);
    EXPECT_EQ(next(members[i]), HubWake::notified);
  }

  // The last waiter to leave unsubscribes; a master without channels has no connection.
  members.clear();
  EXPECT_TRUE(eventually([&] {
    for (auto* n : cluster().nodes()) {
      if (shardSubscriberConnections(*n) != 0) return false;
    }
    return true;
  }));
  const auto counts = io_.run([&] { return client_->hub().counts(); });
  EXPECT_EQ(counts, (std::pair<std::size_t, std::size_t>{0, 0}));
}

// The channel's slot moves while a request waits: the source drops the subscription when
// it gives the slot away, the hub subscribes on the target and tells the waiter to look
// at the store again (a publish may have gone to the target meanwhile), and later
// publishes, sent to the target after a MOVED, wake it.
TEST_F(StoreClusterPubSubTest, FollowsAChannelWhoseSlotMoves) {
  const std::string channel = "msgch:moving";
  auto waiting = join({channel});
  const int slot = cluster().slotOf(channel);
  auto& from = cluster().masterOf(slot);
  auto& to = otherMaster(from);
  cluster().moveSlot(slot, to, [&] {
    // Half moved: channels are served by the source until the move ends.
    EXPECT_EQ(publish(channel), 1);
    EXPECT_EQ(next(waiting), HubWake::notified);
  });
  EXPECT_EQ(next(waiting), HubWake::resubscribed);
  EXPECT_EQ(shardSubscribers(to, channel), 1);
  EXPECT_EQ(shardSubscribers(from, channel), 0);
  EXPECT_EQ(publish(channel), 1);
  EXPECT_EQ(next(waiting), HubWake::notified);

  // A newcomer joins on the target at once; the move back is followed as well.
  auto newcomer = join({channel});
  cluster().moveSlot(slot, from);
  EXPECT_EQ(next(waiting), HubWake::resubscribed);
  EXPECT_EQ(next(newcomer), HubWake::resubscribed);
  EXPECT_EQ(publish(channel), 1);  // one subscription for both
  EXPECT_EQ(next(waiting), HubWake::notified);
  EXPECT_EQ(next(newcomer), HubWake::notified);
}

// A master drops the hub's connection (as when it restarts): the channels are subscribed
// again and their waiters told to look at the store; the other masters' channels go on.
TEST_F(StoreClusterPubSubTest, AConnectionDroppedByAMasterIsOpenedAgain) {
  const std::string first = "msgch:dropped-0";
  std::string elsewhere;
  for (int i = 1; elsewhere.empty(); ++i) {
    const std::string c = "msgch:dropped-" + std::to_string(i);
    if (cluster().masterOfKey(c).port() != cluster().masterOfKey(first).port()) elsewhere = c;
  }
  auto dropped = join({first});
  auto kept = join({elsewhere});
  auto& owner = cluster().masterOfKey(first);
  const auto ids = shardSubscriberIds(owner);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(owner.command({"CLIENT", "KILL", "ID", ids[0]}).integer(), 1);
  EXPECT_EQ(next(dropped), HubWake::resubscribed);
  EXPECT_EQ(publish(first), 1);
  EXPECT_EQ(next(dropped), HubWake::notified);
  EXPECT_EQ(publish(elsewhere), 1);
  EXPECT_EQ(next(kept), HubWake::notified);
}

// A join waits for the owner's confirmation, bounded by the command time-out, when the
// owner cannot be reached; the other masters' channels are not held up.
TEST(StoreClusterPubSubDown, AJoinOnAMasterThatIsDownFailsInTime) {
  RedisCluster cluster(3);
  IoThreads io(1);
  StoreOptions o;
  o.clusterSeeds = cluster.seeds();
  o.commandTimeout = 500ms;
  o.connectTimeout = 500ms;
  auto client = StoreClient::create(io.executor(), o);
  ASSERT_TRUE(client) << client.error().what();
  const std::string down = "msgch:down";
  std::string up;
  for (int i = 0; up.empty(); ++i) {
    const std::string c = "msgch:up-" + std::to_string(i);
    if (cluster.masterOfKey(c).port() != cluster.masterOfKey(down).port()) up = c;
  }
  // The map is known before the master goes away.
  ASSERT_TRUE(io.run([&] { return (*client)->command("GET", "k"); }));
  cluster.masterOfKey(down).kill();
  auto failed = io.run([&] { return (*client)->hub().join({down}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::unavailable);
  auto joined = io.run([&] { return (*client)->hub().join({up}); });
  ASSERT_TRUE(joined) << joined.error().what();
}

}  // namespace
}  // namespace vevuzezu::server
