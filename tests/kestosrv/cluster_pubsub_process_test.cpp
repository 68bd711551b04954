// Two kestosrv processes over a 3-master Redis Cluster with sharded publish/subscribe:
// long polls and receipt waits on channels of every master are woken by the other
// instance; slots of a lookup key's messages and channel move between masters while
// requests run, and the stores, pulls and a waiting long poll follow them; an
// invitation's short code whose keys cannot share a slot names no invitation.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cluster_instances.hpp"
#include "tests/support/io_threads.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/redis_cluster.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"
#include "vevuzezu/server/invitation/invitation_keys.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace {

using kestotest::pullRequest;
using kestotest::RedisCluster;
using kestotest::RedisServer;
using kestotest::storeRequest;
using kestotest::TestClient;
using vevuzezu::FromServerMessage;
using vevuzezu::Result;
using vevuzezu::ToServerMessage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ClusterPubSubProcessTest : public kestotest::ClusterDeploymentTest {
 protected:
  static std::int64_t shardSubscribers(const std::string& channel) {
    auto r = cluster_->masterOfKey(channel).command({"PUBSUB", "SHARDNUMSUB", channel});
    return r.isArray() && r.elements().size() == 2 ? r.elements()[1].integer() : -1;
  }
  // Waits until `channel` has `n` subscribers on its owner: the long polls have begun.
  static bool subscribed(const std::string& channel, std::int64_t n = 1) {
    return kestotest::waitUntil([&] { return shardSubscribers(channel) >= n; });
  }
  static RedisServer& otherMaster(const RedisServer& than) {
    for (auto* n : cluster_->nodes()) {
      if (n != &than) return *n;
    }
    throw std::runtime_error("no other master");
  }
};

void expectOne(const Result<FromServerMessage>& r, const std::string& payload) {
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->chat_size(), 1);
  EXPECT_EQ(r->chat(0).payload(), payload);
}

TEST_F(ClusterPubSubProcessTest, LongPollsAndReceiptWaitsOnEveryMasterAreWoken) {
  std::vector<std::string> lookups;
  std::set<int> owners;
  for (int i = 0; i < 9; ++i) {
    lookups.push_back("spread-" + std::to_string(i));
    owners.insert(cluster_->masterOfKey("msgch:" + lookups.back()).port());
  }
  ASSERT_EQ(owners.size(), 3u) << "the channels do not cover every master";

  // Receipt waits, as another process of the deployment would wait: on the hub of a
  // store client of its own over the same cluster.
  kestotest::IoThreads io(1);
  vevuzezu::server::StoreOptions o;
  o.clusterSeeds = cluster_->seeds();
  auto store = vevuzezu::server::StoreClient::create(io.executor(), o);
  ASSERT_TRUE(store) << store.error().what();
  std::vector<vevuzezu::server::HubMembership> receiptWaits;
  for (const auto& l : lookups) {
    auto joined = io.run([&] { return (*store)->hub().join({"dvych:receipt-" + l}); });
    ASSERT_TRUE(joined) << joined.error().what();
    receiptWaits.push_back(std::move(*joined));
  }

  const auto waiter = client(1);
  std::vector<std::future<Result<FromServerMessage>>> polls;
  for (const auto& l : lookups) {
    polls.push_back(
        std::async(std::launch::async, [&waiter, l] { return waiter.send(pullRequest({l}, 30)); }));
  }
  for (const auto& l : lookups) ASSERT_TRUE(subscribed("msgch:" + l)) << l;

  const auto start = Clock::now();
  const auto sender = client(0);
  for (const auto& l : lookups) {
    ASSERT_TRUE(sender.send(storeRequest(l, "to " + l, {.deliveryUuid = "receipt-" + l})));
  }
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    SCOPED_TRACE(lookups[i]);
    ASSERT_EQ(polls[i].wait_for(20s), std::future_status::ready);
    expectOne(polls[i].get(), "to " + lookups[i]);
    auto woken =
        io.run([&] { return receiptWaits[i].next(Clock::now() + std::chrono::seconds(20)); });
    ASSERT_TRUE(woken) << woken.error().what();
    EXPECT_EQ(*woken, vevuzezu::server::HubWake::notified);
  }
  // Woken, not timed out (30 s).
  EXPECT_LT(Clock::now() - start, 25s);
}

// The slot of a lookup key's messages moves while requests run (a pull while it is half
// moved: ASK; a store and a pull after: MOVED), then the slot of its channel moves while a long
// poll waits on it: the poll is still woken by the next store, and every request succeeds.
TEST_F(ClusterPubSubProcessTest, SlotsMoveWhileRequestsRun) {
  const std::string lookup = "migrant";
  const auto sender = client(0);
  const auto puller = client(1);
  ASSERT_TRUE(sender.send(storeRequest(lookup, "before")));

  const std::string key = "msg:" + lookup;
  const int keySlot = cluster_->slotOf(key);
  auto& keyFrom = cluster_->masterOf(keySlot);
  auto& keyTo = otherMaster(keyFrom);
  cluster_->moveSlot(keySlot, keyTo, [&] {
    // The mailbox goes ahead of the rest of its slot, with its byte total (the scripts
    // over both find them on one node): on the source the slot is migrating and the keys
    // missing, so the pull's scripts and the next store are asked to the target.
    auto m = keyFrom.command({"MIGRATE", "127.0.0.1", std::to_string(keyTo.port()), "", "0", "5000",
                              "KEYS", key, vevuzezu::server::keys::mailboxBytes(lookup)});
    ASSERT_EQ(m.str(), "OK");
    expectOne(puller.send(pullRequest({lookup})), "before");
    // A store to the now empty mailbox is not tried here: with both of its keys missing
    // on both nodes, the importing node answers a command over the two with TRYAGAIN until
    // the slot has moved (the client's request fails with 503 and comes again).
  });
  // Both instances still name the source: MOVED.
  ASSERT_TRUE(sender.send(storeRequest(lookup, "after")));
  EXPECT_EQ(keyTo.command({"ZCARD", key}).integer(), 1);
  expectOne(puller.send(pullRequest({lookup})), "after");

  const std::string channel = "msgch:" + lookup;
  auto poll =
      std::async(std::launch::async, [&] { return puller.send(pullRequest({lookup}, 30)); });
  ASSERT_TRUE(subscribed(channel));
  const int channelSlot = cluster_->slotOf(channel);
  auto& channelTo = otherMaster(cluster_->masterOf(channelSlot));
  cluster_->moveSlot(channelSlot, channelTo);
  // The waiting instance follows the channel to its new owner.
  ASSERT_TRUE(subscribed(channel));
  EXPECT_EQ(cluster_->masterOfKey(channel).port(), channelTo.port());
  EXPECT_EQ(poll.wait_for(0s), std::future_status::timeout) << "woken with nothing to hand out";

  const auto start = Clock::now();
  ASSERT_TRUE(sender.send(storeRequest(lookup, "wake up")));
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  expectOne(poll.get(), "wake up");
  EXPECT_LT(Clock::now() - start, 20s);

  // Nothing fails after the moves, on either instance.
  for (int i = 0; i < 2; ++i) {
    const auto c = client(i);
    ASSERT_TRUE(c.send(storeRequest(lookup, "last " + std::to_string(i),
                                    {.deliveryUuid = "r-" + std::to_string(i)})));
    expectOne(c.send(pullRequest({lookup})), "last " + std::to_string(i));
  }
}

// In a cluster the short code "" gives the keys "zqiv:{}", "zqpw:{}"...: an empty hash tag,
// so each name is hashed whole, one slot per key. Such a code names no invitation: even
// with keys of that name left in the store, the fetch answers as for an unknown code and
// touches nothing (no command over keys of several slots reaches a master).
TEST_F(ClusterPubSubProcessTest, ACodeWhoseKeysCannotShareASlotNamesNoInvitation) {
  using vevuzezu::server::keys::codeFitsKeys;
  using vevuzezu::server::keys::invitationAnswer;
  using vevuzezu::server::keys::invitationFailedAttempts;
  using vevuzezu::server::keys::invitationPassword;
  using vevuzezu::server::keys::invitationPayload;
  using vevuzezu::server::keys::KeyStyle;
  const auto tagged = KeyStyle::clusterTagged;
  // Every code that fits has its four keys in one slot, as the cluster computes it.
  for (const std::string code : {"Ab3dE", "a}b", "a{b}", "{x}", "", "}", "}x"}) {
    SCOPED_TRACE("code '" + code + "'");
    std::set<int> slots;
    for (const auto& k : {invitationPayload(code, tagged), invitationPassword(code, tagged),
                          invitationFailedAttempts(code, tagged), invitationAnswer(code, tagged)}) {
      slots.insert(cluster_->slotOf(k));
    }
    EXPECT_EQ(codeFitsKeys(code, tagged), slots.size() == 1);
    EXPECT_TRUE(codeFitsKeys(code, KeyStyle::plain));
  }

  const auto crossSlotErrors = [] {
    long long n = 0;
    for (auto* node : cluster_->nodes()) {
      const auto info = node->command({"INFO", "errorstats"}).str();
      const auto at = info.find("errorstat_CROSSSLOT:count=");
      if (at != std::string::npos) n += std::stoll(info.substr(at + 26));
    }
    return n;
  };
  for (const std::string code : {"", "}x"}) {
    SCOPED_TRACE("code '" + code + "'");
    const std::string payload = invitationPayload(code, tagged);
    const std::string attempts = invitationFailedAttempts(code, tagged);
    ASSERT_EQ(cluster_->masterOfKey(payload).command({"SET", payload, "not an invitation"}).str(),
              "OK");
    ASSERT_EQ(cluster_->masterOfKey(attempts).command({"SET", attempts, "3"}).str(), "OK");
    const auto errorsBefore = crossSlotErrors();
    ToServerMessage fetch;
    fetch.mutable_invitation()->set_step(2);
    fetch.mutable_invitation()->set_shortcode(code);
    auto answered = client(0).send(fetch);
    ASSERT_TRUE(answered) << answered.error().what();
    EXPECT_EQ(answered->invitation().payload(), "invitation expired");
    EXPECT_EQ(cluster_->masterOfKey(payload).command({"GET", payload}).str(), "not an invitation");
    EXPECT_EQ(cluster_->masterOfKey(attempts).command({"GET", attempts}).str(), "3");
    EXPECT_EQ(crossSlotErrors(), errorsBefore);
  }
}

}  // namespace
