// A signed request is accepted at most once, through the real binary: anyone who captured
// a sealed request (the endpoint speaks plain HTTP) used to be able to post it again, and
// a replayed pull took the owner's newer messages into a reply only the owner could read,
// so the owner never got them. A second arrival is refused with 409, on any instance that
// shares the store, and so is a request signed before the replay window.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/messages.pb.h"

namespace {

using kestotest::nowSeconds;
using kestotest::pullRequest;
using kestotest::ServerWithStore;
using kestotest::storeRequest;
using kestotest::TestClient;
using kestotest::userMessage;
using kestotest::waitUntil;
using namespace std::chrono_literals;

class MsgReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_ = std::make_unique<ServerWithStore>(); }
  static void TearDownTestSuite() { s_.reset(); }
  void SetUp() override {
    ASSERT_FALSE(s_->serverKey.empty());
    s_->redis.flushAll();
  }
  static TestClient client() { return TestClient(s_->server->port(), s_->serverKey); }
  static std::int64_t zcard(const std::string& key) {
    return s_->redis.command({"ZCARD", key}).integer();
  }

  static std::unique_ptr<ServerWithStore> s_;
};

std::unique_ptr<ServerWithStore> MsgReplayTest::s_;

// The owner's pull captured, a new message arriving, the capture posted again: refused,
// and the message waits for the owner. A captured store posted again after the recipient
// pulled: refused, and nothing is stored a second time.
TEST_F(MsgReplayTest, SecondArrivalOfASealedRequestIsRefusedAndTouchesNothing) {
  const auto owner = client();
  const auto sender = client();

  const std::string pull = owner.seal(pullRequest({"R"}));
  ASSERT_EQ(owner.post(pull).status, 200);
  const std::string store = sender.seal(storeRequest("R", "hello", {.deliveryUuid = "UR"}));
  ASSERT_EQ(sender.post(store).status, 200);
  const auto total = s_->total();
  // The store and the lease travel in the check's round trip, guarded by its mark.
  const auto counters = [&] {
    return s_->redis.command(
        {"MGET", "statistics:messages:messagelookups", "statistics:messages:usermessages"});
  };
  const auto countedBefore = counters();

  const auto replayedPull = owner.post(pull);
  EXPECT_EQ(replayedPull.status, 409);
  EXPECT_TRUE(replayedPull.body.empty());
  EXPECT_EQ(zcard("msg:R"), 1);
  EXPECT_EQ(s_->total(), total);  // not even counted

  auto pulled = owner.send(pullRequest({"R"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  ASSERT_EQ(pulled->chat_size(), 1);
  ASSERT_TRUE(waitUntil([&] { return zcard("msg:R") == 0; }));

  const auto countedBetween = counters();
  const auto replayedStore = sender.post(store);
  EXPECT_EQ(replayedStore.status, 409);
  EXPECT_EQ(zcard("msg:R"), 0);
  EXPECT_EQ(s_->redis.command({"EXISTS", "dvyrq:UR"}).integer(), 0);
  EXPECT_EQ(counters(), countedBetween);
  // Of the two pulls between, only the fresh one counted its pass.
  ASSERT_EQ(countedBefore.elements().size(), 2u);
  EXPECT_EQ(countedBetween.elements()[0].asInteger().value(),
            countedBefore.elements()[0].asInteger().value() + 1);
  EXPECT_EQ(countedBetween.elements()[1], countedBefore.elements()[1]);
}

// Ed25519 signatures are deterministic: the same request sealed twice in the same second
// carries the same signature. Each sealing has its own session key, and both must pass,
// or a client retrying quickly would be refused.
TEST_F(MsgReplayTest, SameRequestSealedTwiceIsAcceptedTwice) {
  const auto owner = client();
  const auto request = pullRequest({"twice"});
  const std::string first = owner.seal(request);
  const std::string second = owner.seal(request);
  ASSERT_NE(first, second);
  EXPECT_EQ(owner.post(first).status, 200);
  EXPECT_EQ(owner.post(second).status, 200);
  // The remembered sealings expire with the window.
  const auto marks = s_->store().keys("rpl:*");
  ASSERT_EQ(marks.size(), 2u);
  for (const auto& k : marks) {
    const auto ttl = s_->store().pttl(k);
    EXPECT_GT(ttl, 590'000);
    EXPECT_LE(ttl, 602'000);
  }
}

// Re-encoding a capture's framing (a marker packet in front of the message, which
// readers skip) makes other octets of the same sealing: still refused.
TEST_F(MsgReplayTest, ReframedCaptureIsStillRefused) {
  const auto owner = client();
  const std::string body = owner.seal(pullRequest({"reframed"}));
  ASSERT_EQ(owner.post(body).status, 200);
  vevuzezu::PackedServerMessage packed;
  ASSERT_TRUE(packed.ParseFromString(body));
  packed.set_payload(std::string("\xCA\x03PGP", 5) + packed.payload());
  const auto reframed = owner.post(packed.SerializeAsString());
  EXPECT_EQ(reframed.status, 409);
}

// Two instances sharing one store and one identity: a request accepted by one is refused
// by the other.
TEST(MsgReplayInstances, ReplayThroughAnotherInstanceIsRefused) {
  kestotest::RedisServer redis;
  auto identity = vevuzezu::NewKeyPair();
  ASSERT_TRUE(identity) << identity.error().what();
  const std::map<std::string, std::string> env{{"KESTOSRV__PRIVATEKEY", identity->Private},
                                               {"KESTOSRV__PUBLICKEY", identity->Public}};
  auto a = kestotest::startServer(redis, env);
  auto b = kestotest::startServer(redis, env);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const TestClient viaA(a->port(), identity->Public);
  const TestClient viaB(b->port(), identity->Public, viaA.keys());
  const std::string body = viaA.seal(storeRequest("two", "once", {.uuid = "u-once"}));
  EXPECT_EQ(viaA.post(body).status, 200);
  EXPECT_EQ(viaB.post(body).status, 409);
  EXPECT_EQ(redis.command({"ZCARD", "msg:two"}).integer(), 1);
}

struct WindowCase {
  const char* name;
  const char* window;
  int secondStatus;  // of the same sealed request, posted again after the window
};

// With a window of 1 s, a request posted 2 s after it was signed is refused as stale
// (and a replay after the window is refused as such, not accepted anew); with the check
// off (0) a capture is accepted again, as the plain protocol does.
TEST(MsgReplayWindow, StaleRequestsAreRefusedAndZeroTurnsTheCheckOff) {
  const WindowCase cases[] = {
      {"window of 1 s", "1", 409},
      {"check off", "0", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerWithStore s(std::map<std::string, std::string>{{"KESTOSRV__REPLAYWINDOW", c.window}});
    ASSERT_FALSE(s.serverKey.empty());
    const TestClient owner(s.server->port(), s.serverKey);
    const auto signedAt = nowSeconds();
    const std::string body = owner.seal(pullRequest({"late"}));
    ASSERT_TRUE(waitUntil([&] { return nowSeconds() >= signedAt + 3; }, 10s, 50ms));
    EXPECT_EQ(owner.post(body).status, c.secondStatus);
    EXPECT_EQ(owner.post(owner.seal(pullRequest({"late"}))).status, 200);
    EXPECT_EQ(owner.post(body).status, c.secondStatus);
  }
}

}  // namespace
