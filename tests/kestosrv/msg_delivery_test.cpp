// What the message endpoint promises about the store, through the real binary and a
// redis-server of the test's own: a reply that cannot be sealed costs nothing, pulls hand
// out bounded portions and leave the rest, a message is never stored without its receipt
// request, invitation answers always expire, the forwarding queue keeps no secrets, and
// expired messages are dropped. Each test looks at the store before and after.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/openpgp_tools.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"

namespace {

using kestotest::httpRequest;
using kestotest::Members;
using kestotest::nowSeconds;
using kestotest::pullRequest;
using kestotest::RedisServer;
using kestotest::ServerWithStore;
using kestotest::storeRequest;
using kestotest::TestClient;
using kestotest::userMessage;
using vevuzezu::PackedUserMessage;
using vevuzezu::ToServerMessage;
using namespace std::chrono_literals;

// A store request of `messages` for a TestClient to seal, acknowledged as `uuid`.
ToServerMessage storeOf(std::vector<PackedUserMessage> messages, const std::string& uuid) {
  return storeRequest(std::move(messages), "", uuid);
}

// One server for the suite, with small pull portions and an hour's time to live; the
// store is flushed before each test.
class MsgDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = std::make_unique<ServerWithStore>(
        std::map<std::string, std::string>{{"KESTOSRV__MAXPULLMESSAGES", "3"},
                                           {"KESTOSRV__MAXPULLBYTES", "700000"},
                                           {"KESTOSRV__MESSAGETTL", "3600"}});
  }
  static void TearDownTestSuite() { s_.reset(); }
  void SetUp() override {
    ASSERT_FALSE(s_->serverKey.empty());
    redis().flushAll();
  }

  static RedisServer& redis() { return s_->redis; }
  static Members zset(const std::string& key) { return s_->store().zset(key); }
  static TestClient client() { return TestClient(s_->server->port(), s_->serverKey); }
  static int port() { return s_->server->port(); }

  static std::unique_ptr<ServerWithStore> s_;
};

std::unique_ptr<ServerWithStore> MsgDeliveryTest::s_;

// A pull with an empty `from` took the owner's messages, its reply could not be
// encrypted, and the client got an empty 200 with the messages gone.
TEST_F(MsgDeliveryTest, RequestNamingNoReplyKeyIsRefusedAndTouchesNothing) {
  const auto alice = client();
  ASSERT_TRUE(alice.send(storeOf({userMessage("lk", "one"), userMessage("lk", "two")}, "u1")));
  const auto before = zset("msg:lk");
  ASSERT_EQ(before.size(), 2u);
  const auto total = s_->total();

  const struct {
    const char* name;
    ToServerMessage request;
  } cases[] = {
      {"pull", pullRequest({"lk"})},
      {"store", storeOf({userMessage("other", "three")}, "u2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.request.from().empty());
    const auto reply = alice.post(alice.sealAsIs(c.request));
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(zset("msg:lk"), before);
    EXPECT_EQ(redis().command({"EXISTS", "msg:other"}).integer(), 0);
    EXPECT_EQ(s_->total(), total);
  }
  auto pulled = alice.send(pullRequest({"lk"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  EXPECT_EQ(pulled->chat_size(), 2);
}

// The reply key is the signer's, but it has no encryption subkey: the reply cannot be
// sealed, and the messages the pull took used to be lost with it.
TEST_F(MsgDeliveryTest, PullWhoseReplyCannotBeSealedLeavesTheMessagesStored) {
  kesto::test::OpenPgpHome home;
  const auto keyFile = (home.path() / "sign-only.key").string();
  const auto made = home.sq({"key", "generate", "--cannot-encrypt", "--userid",
                             "<sign-only@example.org>", "--export", keyFile});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto cert = home.sq({"key", "extract-cert", "--binary", keyFile});
  const auto secret = home.sq({"dearmor", keyFile});
  ASSERT_EQ(cert.status, 0) << cert.err;
  ASSERT_EQ(secret.status, 0) << secret.err;
  vevuzezu::KeyPair signOnlyKeys;
  signOnlyKeys.Public = vevuzezu::encodeKeyText(cert.out);
  signOnlyKeys.Private = vevuzezu::encodeKeyText(secret.out);
  const TestClient signOnly(port(), s_->serverKey, signOnlyKeys);

  const auto alice = client();
  ASSERT_TRUE(alice.send(storeOf({userMessage("so", "one", "U"), userMessage("so", "two")}, "s")));
  const auto before = zset("msg:so");
  ASSERT_EQ(before.size(), 2u);

  const auto lookups = [&] {
    auto r = redis().command({"GET", "statistics:messages:messagelookups"});
    return r.isNil() ? 0 : std::stoll(r.str());
  };
  const auto lookupsBefore = lookups();
  const auto reply = signOnly.post(signOnly.seal(pullRequest({"so"})));
  EXPECT_EQ(lookups(), lookupsBefore + 1);  // opened and routed: the pull ran
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(zset("msg:so"), before);
  EXPECT_EQ(redis().command({"SISMEMBER", "dvyrq:U", alice.keys().Public}).integer(), 1);
  EXPECT_EQ(redis().command({"EXISTS", "dvy:" + alice.keys().Public}).integer(), 0);

  auto pulled = alice.send(pullRequest({"so"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  EXPECT_EQ(pulled->chat_size(), 2);
  EXPECT_EQ(redis().command({"ZCARD", "dvy:" + alice.keys().Public}).integer(), 1);
}

// Five 55 MiB messages used to be popped in one reply that outlasted the store's time-out:
// the client got an empty 200 and all of them were gone.
TEST_F(MsgDeliveryTest, PullsHandOutBoundedPortionsAndTheRestStaysStored) {
  const auto alice = client();
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;  // payload octets, one message each
    std::vector<int> replies;        // messages per pull
  } cases[] = {
      {"octet bound: two of 300 kB in 700 kB",
       {300000, 300000, 300000, 300000, 300000},
       {2, 2, 1, 0}},
      {"message bound: three", {10, 10, 10, 10, 10}, {3, 2, 0}},
      {"a message beyond the octet bound goes alone", {2000000, 10}, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    std::vector<PackedUserMessage> sent;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      sent.push_back(userMessage("box", std::string(c.sizes[i], static_cast<char>('a' + i))));
    }
    auto ack = alice.send(storeOf(sent, "store"));
    ASSERT_TRUE(ack) << ack.error().what();
    Members left = zset("msg:box");  // oldest first
    ASSERT_EQ(left.size(), c.sizes.size());
    for (int want : c.replies) {
      auto pulled = alice.send(pullRequest({"box"}));
      ASSERT_TRUE(pulled) << pulled.error().what();
      ASSERT_EQ(pulled->chat_size(), want);
      for (int i = 0; i < want; ++i) {
        // Oldest first: the front of what the store held, with its second of storage.
        PackedUserMessage stored;
        ASSERT_TRUE(stored.ParseFromString(left.front().first));
        EXPECT_EQ(pulled->chat(i).payload(), stored.payload());
        EXPECT_EQ(std::to_string(pulled->chat(i).server_timestamp(0)), left.front().second);
        left.erase(left.begin());
      }
      EXPECT_EQ(zset("msg:box"), left);
    }
  }
}

// When the receipt write was refused the message was stored anyway and the request failed:
// the sender, told it failed, never got the receipt of a message that was delivered.
TEST_F(MsgDeliveryTest, MessageIsStoredWithItsReceiptRequestOrNotAtAll) {
  const auto alice = client();
  const auto request = storeOf({userMessage("rk", "with receipt", "U")}, "ur");
  redis().command({"SET", "dvyrq:U", "not a set"});

  const auto refused = httpRequest(port(), "POST", "/msg", {}, alice.seal(request));
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_FALSE(refused.headers.at("Retry-After").empty());
  EXPECT_EQ(redis().command({"EXISTS", "msg:rk"}).integer(), 0);
  EXPECT_EQ(redis().command({"GET", "dvyrq:U"}).str(), "not a set");

  redis().command({"DEL", "dvyrq:U"});
  auto ack = alice.send(request);
  ASSERT_TRUE(ack) << ack.error().what();
  EXPECT_EQ(ack->uuid_ack(), "ur");
  EXPECT_EQ(zset("msg:rk").size(), 1u);
  EXPECT_EQ(redis().command({"SISMEMBER", "dvyrq:U", alice.keys().Public}).integer(), 1);
}

// A failed request used to get the same sealed empty reply as one that had nothing to say.
TEST_F(MsgDeliveryTest, OnlyARequestThatSucceededGetsASealedReply) {
  const auto alice = client();
  ToServerMessage badLength;
  badLength.mutable_invitation()->set_step(1);
  badLength.mutable_invitation()->set_shortcode_len(0);
  ToServerMessage badAnswer;
  badAnswer.mutable_invitation()->set_step(3);
  badAnswer.mutable_invitation()->set_payload(std::string("\x0a\xff", 2));
  const struct {
    const char* name;
    ToServerMessage request;
    int status;
  } cases[] = {
      {"nothing to do", ToServerMessage(), 200},
      {"invitation with an impossible code length", badLength, 500},
      {"answer that is no user message", badAnswer, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = httpRequest(port(), "POST", "/msg", {}, alice.seal(c.request));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.count("Retry-After"), 0u);
    if (c.status == 200) {
      auto opened = alice.open(reply.body);
      ASSERT_TRUE(opened) << opened.error().what();
      EXPECT_EQ(opened->ByteSizeLong(), 0u);
    } else {
      EXPECT_TRUE(reply.body.empty());
    }
  }
  EXPECT_TRUE(redis().command({"KEYS", "zq*"}).elements().empty());
}

// An answer stored with a time-out not above 0 stayed for good, and anyone may store an
// answer under anyone's lookup key.
TEST_F(MsgDeliveryTest, EveryInvitationAnswerExpires) {
  const auto invitee = client();
  const struct {
    std::int32_t timeout;
    std::int64_t maxPttl;  // the default cap is 86400 ms
  } cases[] = {{0, 86400}, {-1, 86400}, {INT32_MIN, 86400}, {5000, 5000}, {100000, 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    const std::string key = "inviter-" + std::to_string(c.timeout);
    ToServerMessage req;
    req.mutable_invitation()->set_step(3);
    req.mutable_invitation()->set_payload(userMessage(key, "card").SerializeAsString());
    req.mutable_invitation()->set_timeout(c.timeout);
    ASSERT_TRUE(invitee.send(req));
    const auto left = redis().command({"PTTL", "zqan:" + key}).integer();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, c.maxPttl);
  }
}

// The forwarding queue held the whole decrypted request: an invitation password or
// credentials sent along sat in the store in the clear.
TEST_F(MsgDeliveryTest, ForwardingQueueKeepsNoSecrets) {
  const auto alice = client();
  ToServerMessage req;
  req.set_uuid("fwd");
  req.mutable_matriochka_message()->set_lookup_key("hop");
  req.mutable_credentials()->set_login("alice");
  req.mutable_credentials()->set_password("login-secret");
  req.mutable_credentials()->set_private_key("key-secret");
  req.mutable_invitation()->set_password("invitation-secret");
  ASSERT_TRUE(alice.send(req));

  const auto queued = zset("mtk");
  ASSERT_EQ(queued.size(), 1u);
  ToServerMessage stored;
  ASSERT_TRUE(stored.ParseFromString(queued[0].first));
  EXPECT_EQ(stored.from(), alice.keys().Public);
  EXPECT_EQ(stored.uuid(), "fwd");
  EXPECT_EQ(stored.matriochka_message().lookup_key(), "hop");
  EXPECT_FALSE(stored.has_credentials());
  EXPECT_TRUE(stored.has_invitation());
  EXPECT_TRUE(stored.invitation().password().empty());
  for (const char* secret : {"login-secret", "key-secret", "invitation-secret"}) {
    EXPECT_EQ(queued[0].first.find(secret), std::string::npos) << secret;
  }
}

TEST_F(MsgDeliveryTest, ExpiredMessagesAreDroppedByThePull) {
  const auto now = nowSeconds();
  for (const auto& [payload, score] : std::vector<std::pair<std::string, std::int64_t>>{
           {"two hours old", now - 7200}, {"a minute old", now - 60}, {"new", now}}) {
    redis().command(
        {"ZADD", "msg:tk", std::to_string(score), userMessage("tk", payload).SerializeAsString()});
  }
  auto pulled = client().send(pullRequest({"tk"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  ASSERT_EQ(pulled->chat_size(), 2);
  EXPECT_EQ(pulled->chat(0).payload(), "a minute old");
  EXPECT_EQ(pulled->chat(1).payload(), "new");
  EXPECT_EQ(redis().command({"EXISTS", "msg:tk"}).integer(), 0);
}

// Messages nobody pulls used to stay for good; with a time to live the sweep drops them.
TEST(MsgSweep, ExpiredMessagesNobodyPullsAreSwept) {
  const auto now = nowSeconds();
  const std::string old = std::to_string(now - 7200), fresh = std::to_string(now);
  const auto fresher = userMessage("mixed", "fresh").SerializeAsString();
  ServerWithStore s({{"KESTOSRV__MESSAGETTL", "3600"}}, [&](RedisServer& redis) {
    for (int i = 0; i < 30; ++i) {
      redis.command({"ZADD", "msg:old-" + std::to_string(i), old, "expired"});
    }
    redis.command({"ZADD", "msg:mixed", old, "expired", fresh, fresher});
    redis.command({"ZADD", "dvy:requester", old, "uuid"});  // no message key
  });
  ASSERT_FALSE(s.serverKey.empty());
  ASSERT_TRUE(kestotest::waitUntil(
      [&] {
        return s.store().keys("msg:old-*").empty() &&
               s.redis.command({"ZCARD", "msg:mixed"}).integer() == 1;
      },
      60s))
      << "expired messages still stored";
  EXPECT_EQ(s.store().zset("msg:mixed"), (Members{{fresher, fresh}}));
  EXPECT_EQ(s.redis.command({"ZCARD", "dvy:requester"}).integer(), 1);
}

}  // namespace
