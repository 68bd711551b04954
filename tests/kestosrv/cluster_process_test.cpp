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
#include <thread>
#include <vector>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/redis_cluster.hpp"
#include "tests/support/test_client.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"

namespace {

using kestotest::KestosrvProcess;
using kestotest::RedisCluster;
using kestotest::TestClient;
using vevuzezu::ToServerMessage;
using namespace std::chrono_literals;

class ClusterProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<RedisCluster>(3);
    auto identity = vevuzezu::NewKeyPair();
    ASSERT_TRUE(identity) << identity.error().what();
    serverKey_ = identity->Public;
    for (auto& instance : instances_) {
      KestosrvProcess::Options o;
      o.withRedis = false;
      o.env["KESTOSRV__STORAGE"] = "redis-cluster://" + cluster_->seeds();
      o.env["KESTOSRV__PRIVATEKEY"] = identity->Private;
      o.env["KESTOSRV__PUBLICKEY"] = identity->Public;
      instance = std::make_unique<KestosrvProcess>(std::move(o));
      ASSERT_TRUE(instance->waitForPort()) << instance->output() << instance->errors();
    }
  }
  static void TearDownTestSuite() {
    for (auto& i : instances_) i.reset();
    cluster_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(cluster_) << "the cluster did not start";
    cluster_->flushAll();
  }

  static TestClient client(int instance) {
    return TestClient(instances_[instance]->port(), serverKey_);
  }
  // A value as the node that holds it answers, not through the server under test.
  static vevuzezu::server::Reply onCluster(std::vector<std::string> args) {
    return cluster_->masterOfKey(args.at(1)).command(args);
  }

  static std::unique_ptr<RedisCluster> cluster_;
  static std::unique_ptr<KestosrvProcess> instances_[2];
  static std::string serverKey_;
};

std::unique_ptr<RedisCluster> ClusterProcessTest::cluster_;
std::unique_ptr<KestosrvProcess> ClusterProcessTest::instances_[2];
std::string ClusterProcessTest::serverKey_;

ToServerMessage storeRequest(const std::string& lookupKey, const std::string& payload,
                             const std::string& deliveryUuid = {}) {
  ToServerMessage req;
  req.set_uuid("uuid-" + payload);
  auto* m = req.add_messages();
  m->set_destination(lookupKey);
  m->set_payload(payload);
  m->set_server_delivery_uuid(deliveryUuid);
  return req;
}

ToServerMessage pullRequest(const std::string& lookupKey, std::int64_t timeout = 0) {
  ToServerMessage req;
  req.add_pull_request()->set_lookup_key(lookupKey);
  req.set_timeout(timeout);
  return req;
}

TEST_F(ClusterProcessTest, StoredOnOneInstancePulledWithReceiptsOnTheOther) {
  const auto sender = client(0);
  const auto addressee = client(1);
  constexpr int kMessages = 24;
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    auto ack = sender.send(storeRequest("lookup-" + n, "payload-" + n, "receipt-" + n));
    ASSERT_TRUE(ack) << ack.error().what();
    EXPECT_EQ(ack->uuid_ack(), "uuid-payload-" + n);
  }
  // Messages and receipt requests are spread over all three masters.
  for (auto keys : cluster_->keysPerNode()) EXPECT_GT(keys, 0);
  EXPECT_EQ(onCluster({"SISMEMBER", "dvyrq:receipt-3", sender.keys().Public}).integer(), 1);

  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    auto pulled = addressee.send(pullRequest("lookup-" + n));
    ASSERT_TRUE(pulled) << pulled.error().what();
    ASSERT_EQ(pulled->chat_size(), 1);
    EXPECT_EQ(pulled->chat(0).payload(), "payload-" + n);
    EXPECT_EQ(onCluster({"EXISTS", "dvyrq:receipt-" + n}).integer(), 0);
  }
  const std::string receipts = "dvy:" + sender.keys().Public;
  EXPECT_EQ(onCluster({"ZCARD", receipts}).integer(), kMessages);
  EXPECT_TRUE(onCluster({"ZSCORE", receipts, "receipt-7"}).isBulk());
  auto again = addressee.send(pullRequest("lookup-0"));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->chat_size(), 0);
}

TEST_F(ClusterProcessTest, LongPollOnOneInstanceWokenByAStoreOnTheOther) {
  const auto waiter = client(1);
  auto poll =
      std::async(std::launch::async, [&] { return waiter.send(pullRequest("awaited", 30)); });
  // The wait has begun once the channel's master counts a (sharded) subscriber of it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const long long subscribers = cluster_->masterOfKey("msgch:awaited")
                                      .command({"PUBSUB", "SHARDNUMSUB", "msgch:awaited"})
                                      .elements()
                                      .at(1)
                                      .integer();
    if (subscribers > 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the long poll never subscribed";
    std::this_thread::sleep_for(10ms);
  }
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
  ToServerMessage first;
  first.mutable_invitation()->set_step(1);
  first.mutable_invitation()->set_payload("inviter's card");
  first.mutable_invitation()->set_password("open sesame");
  first.mutable_invitation()->set_shortcode_len(8);
  first.mutable_invitation()->set_timeout(60'000);
  auto created = inviter.send(first);
  ASSERT_TRUE(created) << created.error().what();
  const std::string code = created->invitation().shortcode();
  ASSERT_EQ(code.size(), 8u);
  // In a cluster the invitation's keys carry the code as a hash tag: one slot.
  EXPECT_EQ(onCluster({"GET", "zqiv:{" + code + "}"}).str(), "inviter's card");
  EXPECT_TRUE(onCluster({"GET", "zqpw:{" + code + "}"}).isBulk());

  ToServerMessage wrong;
  wrong.mutable_invitation()->set_step(2);
  wrong.mutable_invitation()->set_shortcode(code);
  wrong.mutable_invitation()->set_password("guess");
  auto refused = invitee.send(wrong);
  ASSERT_TRUE(refused) << refused.error().what();
  EXPECT_EQ(refused->invitation().payload(), "authentication failure");

  ToServerMessage fetch = wrong;
  fetch.mutable_invitation()->set_password("open sesame");
  auto fetched = invitee.send(fetch);
  ASSERT_TRUE(fetched) << fetched.error().what();
  EXPECT_EQ(fetched->invitation().payload(), "inviter's card");

  vevuzezu::PackedUserMessage answerMessage;
  answerMessage.set_destination("inviter-lookup");
  answerMessage.set_payload("invitee's card");
  ToServerMessage answer;
  answer.mutable_invitation()->set_step(3);
  answer.mutable_invitation()->set_payload(answerMessage.SerializeAsString());
  answer.mutable_invitation()->set_timeout(60'000);
  answer.mutable_invitation()->set_uuid("answer-uuid");
  answer.mutable_invitation()->set_from(invitee.keys().Public);
  auto stored = invitee.send(answer);
  ASSERT_TRUE(stored) << stored.error().what();

  auto pulled = inviter.send(pullRequest("inviter-lookup"));
  ASSERT_TRUE(pulled) << pulled.error().what();
  ASSERT_TRUE(pulled->has_invitation());
  EXPECT_EQ(pulled->invitation().SerializeAsString(), answer.invitation().SerializeAsString());
}

TEST_F(ClusterProcessTest, CountersCountTheRequestsOfBothInstances) {
  ASSERT_TRUE(client(0).send(storeRequest("counted", "one")));
  ASSERT_TRUE(client(1).send(storeRequest("counted", "two")));
  ASSERT_TRUE(client(1).send(pullRequest("counted")));
  const auto counter = [](const std::string& name) {
    return onCluster({"GET", "statistics:messages:" + name}).str();
  };
  EXPECT_EQ(counter("total"), "3");
  EXPECT_EQ(counter("usermessages"), "2");
  EXPECT_EQ(counter("messagelookups"), "1");
}

}  // namespace
