// Two kestosrv processes with one identity over a 3-master Redis Cluster, as behind a
// load balancer: what one instance stores the other hands out, with its receipts; a long
// poll on one is woken by a store on the other; an invitation made on one is fetched and
// answered on the other; the counters count the requests of both, and the keys spread
// over every master.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/cluster_instances.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/redis_cluster.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"

namespace {

using kestotest::answerStep;
using kestotest::fetchStep;
using kestotest::pullRequest;
using kestotest::RedisCluster;
using kestotest::StoreProbe;
using kestotest::storeRequest;
using kestotest::storeStep;
using kestotest::TestClient;
using namespace std::chrono_literals;

class ClusterProcessTest : public kestotest::ClusterDeploymentTest {
 protected:
  // Values as the node that holds them answers, not through the server under test.
  static StoreProbe store() { return StoreProbe(*cluster_); }
};

TEST_F(ClusterProcessTest, StoredOnOneInstancePulledWithReceiptsOnTheOther) {
  const auto sender = client(0);
  const auto addressee = client(1);
  constexpr int kMessages = 24;
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    auto ack =
        sender.send(storeRequest("lookup-" + n, "payload-" + n, {.deliveryUuid = "receipt-" + n}));
    ASSERT_TRUE(ack) << ack.error().what();
    EXPECT_EQ(ack->uuid_ack(), "uuid-payload-" + n);
  }
  // Messages and receipt requests are spread over all three masters.
  for (auto keys : cluster_->keysPerNode()) EXPECT_GT(keys, 0);
  EXPECT_EQ(store().command({"SISMEMBER", "dvyrq:receipt-3", sender.keys().Public}).integer(), 1);

  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    auto pulled = addressee.send(pullRequest({"lookup-" + n}));
    ASSERT_TRUE(pulled) << pulled.error().what();
    ASSERT_EQ(pulled->chat_size(), 1);
    EXPECT_EQ(pulled->chat(0).payload(), "payload-" + n);
    EXPECT_EQ(store().command({"EXISTS", "dvyrq:receipt-" + n}).integer(), 0);
  }
  const std::string receipts = "dvy:" + sender.keys().Public;
  EXPECT_EQ(store().command({"ZCARD", receipts}).integer(), kMessages);
  EXPECT_TRUE(store().command({"ZSCORE", receipts, "receipt-7"}).isBulk());
  auto again = addressee.send(pullRequest({"lookup-0"}));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->chat_size(), 0);
}

TEST_F(ClusterProcessTest, LongPollOnOneInstanceWokenByAStoreOnTheOther) {
  const auto waiter = client(1);
  auto poll =
      std::async(std::launch::async, [&] { return waiter.send(pullRequest({"awaited"}, 30)); });
  // The wait has begun once some node counts a subscriber of the channel.
  ASSERT_TRUE(kestotest::waitUntil([] { return store().subscribers("msgch:awaited") > 0; }))
      << "the long poll never subscribed";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client(0).send(storeRequest("awaited", "wake up")));
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  auto woken = poll.get();
  ASSERT_TRUE(woken) << woken.error().what();
  ASSERT_EQ(woken->chat_size(), 1);
  EXPECT_EQ(woken->chat(0).payload(), "wake up");
  // Woken, not timed out (30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
}

TEST_F(ClusterProcessTest, InvitationAcrossInstances) {
  const auto inviter = client(0);
  const auto invitee = client(1);
  auto created = inviter.send(storeStep("inviter's card", 8, "open sesame", 60'000));
  ASSERT_TRUE(created) << created.error().what();
  const std::string code = created->invitation().shortcode();
  ASSERT_EQ(code.size(), 8u);
  // In a cluster the invitation's keys carry the code as a hash tag: one slot.
  EXPECT_EQ(store().command({"GET", "zqiv:{" + code + "}"}).str(), "inviter's card");
  EXPECT_TRUE(store().command({"GET", "zqpw:{" + code + "}"}).isBulk());

  auto refused = invitee.send(fetchStep(code, "guess"));
  ASSERT_TRUE(refused) << refused.error().what();
  EXPECT_EQ(refused->invitation().payload(), "authentication failure");

  auto fetched = invitee.send(fetchStep(code, "open sesame"));
  ASSERT_TRUE(fetched) << fetched.error().what();
  EXPECT_EQ(fetched->invitation().payload(), "inviter's card");

  const auto answer = answerStep("inviter-lookup", "invitee's card", 60'000, invitee.keys().Public);
  auto stored = invitee.send(answer);
  ASSERT_TRUE(stored) << stored.error().what();

  auto pulled = inviter.send(pullRequest({"inviter-lookup"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  ASSERT_TRUE(pulled->has_invitation());
  EXPECT_EQ(pulled->invitation().SerializeAsString(), answer.invitation().SerializeAsString());
}

TEST_F(ClusterProcessTest, CountersCountTheRequestsOfBothInstances) {
  ASSERT_TRUE(client(0).send(storeRequest("counted", "one")));
  ASSERT_TRUE(client(1).send(storeRequest("counted", "two")));
  ASSERT_TRUE(client(1).send(pullRequest({"counted"})));
  EXPECT_EQ(store().counter("total"), 3);
  EXPECT_EQ(store().counter("usermessages"), 2);
  EXPECT_EQ(store().counter("messagelookups"), 1);
}

// In a cluster the mailboxes of one request live in several slots, written one by one: a
// request refused by a later mailbox's bound must leave nothing of it in the earlier ones
// (a message it added is removed, one it only moved gets its earlier second back).
TEST_F(ClusterProcessTest, StoreRefusedByALaterMailboxUndoesTheEarlierOnes) {
  const auto sender = client(0);
  const auto slot = [](const std::string& key) {
    return store().command({"CLUSTER", "KEYSLOT", key}).integer();
  };
  ASSERT_NE(slot("msg:lookup-a"), slot("msg:lookup-b"));
  // lookup-b at its bound (10,000 messages by default), stored before byte totals existed.
  std::vector<std::string> seed = {"ZADD", "msg:lookup-b"};
  for (int i = 0; i < 10'000; ++i) {
    seed.push_back("1");
    seed.push_back("m" + std::to_string(i));
  }
  store().command(seed);
  // lookup-a holds one message, an hour old, which the refused request repeats.
  auto request = storeRequest("lookup-a", "kept");
  const std::string kept = request.messages(0).SerializeAsString();
  const std::string hourAgo = std::to_string(kestotest::nowSeconds() - 3600);
  store().command({"ZADD", "msg:lookup-a", hourAgo, kept});
  *request.add_messages() = storeRequest("lookup-a", "new").messages(0);
  *request.add_messages() = storeRequest("lookup-b", "one too many").messages(0);

  const auto reply = sender.post(sender.seal(request));
  EXPECT_EQ(reply.status, 507);
  EXPECT_EQ(reply.body, "");
  const kestotest::Members expected = {{kept, hourAgo}};
  EXPECT_EQ(store().zset("msg:lookup-a"), expected);
  EXPECT_EQ(store().command({"ZCARD", "msg:lookup-b"}).integer(), 10'000);
  // The byte total of lookup-a, summed by the refused request, holds what stays.
  const auto totals = store().keys("msgsz:*lookup-a");
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(slot(totals[0]), slot("msg:lookup-a"));
  EXPECT_EQ(store().command({"GET", totals[0]}).str(), std::to_string(kept.size()));
  EXPECT_TRUE(store().keys("msgsz:*lookup-b").empty());
}

}  // namespace
