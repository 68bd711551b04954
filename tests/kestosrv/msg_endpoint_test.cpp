// The message endpoint through the real kestosrv binary and a real redis-server, with
// requests sealed by a client built on the library's own envelope.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/prometheus_text.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace kestotest {
namespace {

using vevuzezu::ToServerMessage;
using namespace std::chrono_literals;

// One server at the debug threshold for the suite: key generation on first start is
// the slow part.
class MsgEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = std::make_unique<RedisServer>();
    server_ = startServer(*redis_, {{"KESTOSRV__LOGLEVEL", "debug"}});
    serverKey_ = TestClient::fetchServerKey(server_->port());
  }
  static void TearDownTestSuite() {
    server_.reset();
    redis_.reset();
  }
  void SetUp() override {
    if (!redis_->running()) redis_->start();
    redis_->flushAll();
  }

  static TestClient client() { return TestClient(server_->port(), serverKey_); }
  static StoreProbe store() { return StoreProbe(*redis_); }

  static std::unique_ptr<RedisServer> redis_;
  static std::unique_ptr<KestosrvProcess> server_;
  static std::string serverKey_;
};

std::unique_ptr<RedisServer> MsgEndpointTest::redis_;
std::unique_ptr<KestosrvProcess> MsgEndpointTest::server_;
std::string MsgEndpointTest::serverKey_;

TEST_F(MsgEndpointTest, StoredMessagesArePulledWithServerTimestamp) {
  const auto sender = client();
  const auto receiver = client();
  for (const char* payload : {"first", "second"}) {
    auto ack = sender.send(storeRequest("lookup-a", payload));
    ASSERT_TRUE(ack) << ack.error().what();
    EXPECT_EQ(ack->uuid_ack(), std::string("uuid-") + payload);
  }

  auto pulled = receiver.send(pullRequest({"lookup-a"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  ASSERT_EQ(pulled->chat_size(), 2);
  std::set<std::string> payloads;
  for (const auto& m : pulled->chat()) {
    payloads.insert(m.payload());
    EXPECT_EQ(m.destination(), "lookup-a");
    EXPECT_EQ(m.signature(), "sig-" + m.payload());
    ASSERT_EQ(m.server_timestamp_size(), 1);
    EXPECT_GT(m.server_timestamp(0), 1'600'000'000);
  }
  EXPECT_EQ(payloads, (std::set<std::string>{"first", "second"}));

  // Taken: the next pull finds nothing.
  auto again = receiver.send(pullRequest({"lookup-a"}));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->chat_size(), 0);
}

TEST_F(MsgEndpointTest, EmptyRequestGetsSealedEmptyResponse) {
  auto reply = client().send(ToServerMessage());
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(reply->ByteSizeLong(), 0u);
}

TEST_F(MsgEndpointTest, LongPollWokenByMessageOfAnotherClient) {
  const auto sender = client();
  const auto receiver = client();
  auto waiting =
      std::async(std::launch::async, [&] { return receiver.send(pullRequest({"lookup-lp"}, 30)); });
  ASSERT_TRUE(waitUntil([&] { return store().subscribers("msgch:lookup-lp") == 1; }));

  auto ack = sender.send(storeRequest("lookup-lp", "wake up", {.uuid = "uuid-lp"}));
  ASSERT_TRUE(ack) << ack.error().what();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto pulled = waiting.get();
  ASSERT_TRUE(pulled) << pulled.error().what();
  ASSERT_EQ(pulled->chat_size(), 1);
  EXPECT_EQ(pulled->chat(0).payload(), "wake up");
  EXPECT_EQ(store().subscribers("msgch:lookup-lp"), 0);
}

TEST_F(MsgEndpointTest, ClientGoingAwayEndsTheLongPoll) {
  const auto receiver = client();
  const std::string body = receiver.seal(pullRequest({"lookup-gone"}, 300));
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send(postOf(body)));
  ASSERT_TRUE(waitUntil([&] { return store().subscribers("msgch:lookup-gone") == 1; }));
  conn.close();
  EXPECT_TRUE(waitUntil([&] { return store().subscribers("msgch:lookup-gone") == 0; }));

  // Nothing taken on the way out: a message stored now waits for the next pull.
  const auto sender = client();
  ASSERT_TRUE(sender.send(storeRequest("lookup-gone", "later", {.uuid = "uuid-later"})));
  auto pulled = receiver.send(pullRequest({"lookup-gone"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  EXPECT_EQ(pulled->chat_size(), 1);
}

TEST_F(MsgEndpointTest, EnvelopeThatDoesNotOpenIsRefusedAndNotRouted) {
  const auto alice = client();
  const auto mallory = client();
  // Signed by Mallory's key but naming Alice's key as the sender.
  vevuzezu::PackedServerMessage forged;
  forged.ParseFromString(mallory.seal(storeRequest("lookup-x", "forged", {.uuid = "uuid-f"})));
  forged.set_from(alice.keys().Public);
  // Sealed for a key that is not the server's.
  const TestClient wrongServer(server_->port(), alice.keys().Public);

  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"not a protobuf", "\xff\xff\xff garbage"},
      {"envelope without payload",
       [] {
         vevuzezu::PackedServerMessage p;
         p.set_from("AAAA");
         return p.SerializeAsString();
       }()},
      {"signature by another key", forged.SerializeAsString()},
      {"encrypted for another key",
       wrongServer.seal(storeRequest("lookup-x", "p", {.uuid = "uuid-w"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store().counter("total");
    const auto reply = alice.post(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(store().counter("total"), before);
  }
  EXPECT_EQ(redis_->command({"EXISTS", "msg:lookup-x"}).integer(), 0);
}

TEST_F(MsgEndpointTest, DebugLinesShowRequestAndResponseWithoutSecrets) {
  const auto alice = client();
  ToServerMessage req = storeRequest("lookup-dbg", "p", {.uuid = "uuid-dbg"});
  req.mutable_credentials()->set_login("alice");
  req.mutable_credentials()->set_password("hunter2");
  req.mutable_credentials()->set_private_key("secret-key-text");
  ASSERT_TRUE(alice.send(req));

  std::vector<std::string> inputs;
  ASSERT_TRUE(waitUntil([&] {
    inputs.clear();
    for (const auto& m : server_->messages("DBG")) {
      if (m.find("uuid-dbg") != std::string::npos) inputs.push_back(m);
    }
    return inputs.size() >= 2;
  }));
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].rfind("Input:{\"from\":", 0), 0u) << inputs[0];
  // A client's login credentials are secret as a whole: not even the login is written.
  EXPECT_EQ(inputs[0].find("\"credentials\""), std::string::npos) << inputs[0];
  EXPECT_EQ(inputs[1], "Input:{\"uuid_ack\":\"uuid-dbg\"}");
  const std::string all = server_->output();
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(all.find("secret-key-text"), std::string::npos);
}

TEST_F(MsgEndpointTest, GetServesFormFileOtherMethodsAnswerEmpty) {
  const auto form = server_->workDir() / "form.html";
  std::filesystem::remove(form);
  auto missing = httpRequest(server_->port(), "GET", "/msg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  std::ofstream(form) << "<form>send</form>";
  auto present = httpRequest(server_->port(), "GET", "/msg");
  EXPECT_EQ(present.status, 200);
  EXPECT_EQ(present.body, "<form>send</form>");
  EXPECT_EQ(present.headers["Content-Type"], "text/html; charset=utf-8");
  auto unchanged = httpRequest(server_->port(), "GET", "/msg",
                               {{"If-Modified-Since", present.headers["Last-Modified"]}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  std::filesystem::remove(form);

  // Other methods are answered empty; only a POST may carry a body, so one that comes
  // with a body is refused unread (413). Neither is routed.
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const auto before = store().counter("total");
    auto reply = httpRequest(server_->port(), method, "/msg");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.empty());
    auto withBody = httpRequest(server_->port(), method, "/msg", {}, "ignored");
    EXPECT_EQ(withBody.status, 413);
    EXPECT_EQ(store().counter("total"), before);
  }
}

// A store that is down used to be answered with a sealed empty reply, which reads like an
// empty mailbox: now 503 with Retry-After and an empty body, so the client comes again.
TEST_F(MsgEndpointTest, StoreRestartFailsRequestsCleanlyThenRecovers) {
  const auto sender = client();
  redis_->stop();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto body = sender.seal(
        i == 2 ? pullRequest({"lookup-r"})
               : storeRequest("lookup-r", "down", {.uuid = "uuid-down-" + std::to_string(i)}));
    const auto reply = httpRequest(server_->port(), "POST", "/msg", {}, body);
    EXPECT_EQ(reply.status, 503);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(reply.headers.count("Retry-After"), 1u);
  }
  redis_->start();

  // Once the store is back, a request fails only on a pooled connection that has not yet
  // noticed the restart, and such a connection fails one command before it reconnects:
  // at most one refusal per connection, each answered like the ones above, and every
  // acknowledged message is stored.
  const int connections = static_cast<int>(vevuzezu::server::StoreOptions{}.poolSize);
  int acked = 0;
  int refused = 0;
  for (int attempt = 0; acked < 3 && refused <= connections; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string uuid = "uuid-up-" + std::to_string(attempt);
    // Distinct payloads: identical messages stored in the same second are one member.
    const auto reply =
        httpRequest(server_->port(), "POST", "/msg", {},
                    sender.seal(storeRequest("lookup-r", "up " + uuid, {.uuid = uuid})));
    if (reply.status == 503) {
      ++refused;
      EXPECT_TRUE(reply.body.empty());
      EXPECT_EQ(reply.headers.count("Retry-After"), 1u);
      continue;
    }
    ASSERT_EQ(reply.status, 200);
    const auto opened = sender.open(reply.body);
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_EQ(opened->uuid_ack(), uuid);
    ++acked;
  }
  EXPECT_EQ(acked, 3);
  EXPECT_LE(refused, connections);
  EXPECT_EQ(redis_->command({"ZCARD", "msg:lookup-r"}).integer(), acked);
}

TEST(MsgBodyLimitTest, LargerBodyIsRefusedUnread) {
  RedisServer redis;
  auto server = startServer(redis, {{"KESTOSRV__BODYLIMIT", "2048"}});
  const auto key = TestClient::fetchServerKey(server->port());
  const TestClient alice(server->port(), key);

  // Within the limit: routed as usual.
  auto ok = alice.send(storeRequest("lookup-l", "small", {.uuid = "uuid-small"}));
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->uuid_ack(), "uuid-small");

  // Announced as 100 MiB and never sent: the answer comes from the header alone.
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.send(postHead(100u << 20)));
  const std::string answer = conn.receiveAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_EQ(StoreProbe(redis).counter("total"), 1);
}

}  // namespace

// A plaintext beyond "plaintextlimit" is refused like an envelope that does not open:
// 400, nothing routed, and the server goes on answering.
TEST(MsgPlaintextLimitTest, LargerPlaintextIsRefusedAndNotRouted) {
  RedisServer redis;
  auto server = startServer(redis, {{"KESTOSRV__PLAINTEXTLIMIT", "4096"}});
  const auto key = TestClient::fetchServerKey(server->port());
  const TestClient alice(server->port(), key);

  auto ok = alice.send(storeRequest("lookup-p", std::string(1000, 's'), {.uuid = "uuid-small"}));
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->uuid_ack(), "uuid-small");

  auto big = alice.send(storeRequest("lookup-p", std::string(5000, 'b'), {.uuid = "uuid-big"}));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().what().find("400"), std::string::npos) << big.error().what();
  EXPECT_EQ(redis.command({"ZCARD", "msg:lookup-p"}).integer(), 1);
  EXPECT_EQ(StoreProbe(redis).counter("total"), 1);

  auto again = alice.send(storeRequest("lookup-p", "after", {.uuid = "uuid-after"}));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->uuid_ack(), "uuid-after");
}

namespace {

vevuzezu::KeyPair newKeyPair() {
  auto kp = vevuzezu::NewKeyPair();
  if (!kp) throw std::runtime_error(kp.error().what());
  return *kp;
}

// After a key change: clients that still hold the old server key and clients that fetched
// the new one are both served, on the same store, each answered under the key it knows
// (TestClient opens a reply only when it comes from, and is signed by, its server key).
TEST(MsgKeyRotation, ClientsOfTheOldAndOfTheNewKeyAreBothServed) {
  const auto current = newKeyPair();
  const auto old = newKeyPair();
  const auto stranger = newKeyPair();
  ServerWithStore s({{"KESTOSRV__PRIVATEKEY", current.Private},
                     {"KESTOSRV__PUBLICKEY", current.Public},
                     {"KESTOSRV__PREVIOUSKEYS", old.Public + ":" + old.Private}});
  ASSERT_TRUE(s.server);
  // /id publishes the current key only.
  EXPECT_EQ(s.serverKey, current.Public);
  const int port = s.server->port();
  const TestClient onOldKey(port, old.Public);
  const TestClient onNewKey(port, current.Public);

  // Each stores a message; each pull sees both, whichever key the other used.
  auto ack = onOldKey.send(storeRequest("lookup-r", "from-old"));
  ASSERT_TRUE(ack) << ack.error().what();
  ack = onNewKey.send(storeRequest("lookup-s", "from-new"));
  ASSERT_TRUE(ack) << ack.error().what();
  auto pulled = onOldKey.send(pullRequest({"lookup-s"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  ASSERT_EQ(pulled->chat_size(), 1);
  EXPECT_EQ(pulled->chat(0).payload(), "from-new");
  pulled = onNewKey.send(pullRequest({"lookup-r"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  ASSERT_EQ(pulled->chat_size(), 1);
  EXPECT_EQ(pulled->chat(0).payload(), "from-old");
  // A reply under the new key is no reply under the old: a client holding the old key
  // would not take it.
  const auto toNew = onNewKey.post(onNewKey.seal(pullRequest({"lookup-r"})));
  ASSERT_EQ(toNew.status, 200);
  EXPECT_TRUE(onNewKey.open(toNew.body));
  EXPECT_FALSE(TestClient(port, old.Public, onNewKey.keys()).open(toNew.body));

  // Sealed to a key that is neither: refused as without previous keys.
  const TestClient onOtherKey(port, stranger.Public);
  const auto refused = onOtherKey.post(onOtherKey.seal(pullRequest({"lookup-r"})));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "");

  const MetricsPage page(scrapeMetrics(s.server->metricsPort()));
  EXPECT_EQ(page.value("kestosrv_envelope_opened_total", {{"key", "previous"}}), 2);
  EXPECT_EQ(page.value("kestosrv_envelope_opened_total", {{"key", "current"}}), 3);
  EXPECT_EQ(page.value("kestosrv_envelope_refusals_total", {{"reason", "not_opened"}}), 1);

  const auto lines = s.server->messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Server public key://" + current.Public),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Previous server keys still opened : 1"),
            lines.end());
  for (const auto& text : {s.server->output(), s.server->errors()}) {
    EXPECT_EQ(text.find(old.Private), std::string::npos);
    EXPECT_EQ(text.find(current.Private), std::string::npos);
    EXPECT_EQ(text.find(old.Public), std::string::npos);
  }
}

// A previous pair that cannot be used ends start-up with one fatal line naming the entry,
// before the store is contacted, and no secret key in any line.
TEST(MsgKeyRotation, APreviousPairThatCannotBeUsedEndsStartUp) {
  const auto current = newKeyPair();
  const auto old = newKeyPair();
  const auto other = newKeyPair();
  const struct {
    const char* name;
    std::string value;
    std::string fatal;  // prefix
  } cases[] = {
      {"halves of two pairs", old.Public + ":" + other.Private,
       "previouskeys: entry 1: the secret key and the public key are not one pair: "},
      {"the current pair again",
       old.Public + ":" + old.Private + "," + current.Public + ":" + current.Private,
       "previouskeys: entry 2: the same key as the current one"},
      {"a secret key alone", other.Private, "previouskeys: entry 1: not <publickey>:<privatekey>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KestosrvProcess::Options options;
    options.withRedis = false;
    options.env = {{"KESTOSRV__PRIVATEKEY", current.Private},
                   {"KESTOSRV__PUBLICKEY", current.Public},
                   {"KESTOSRV__PREVIOUSKEYS", c.value}};
    KestosrvProcess srv(options);
    EXPECT_EQ(srv.waitExit(), 1);
    const auto fatal = srv.messages("FTL");
    ASSERT_EQ(fatal.size(), 1u) << srv.output();
    EXPECT_EQ(fatal[0].substr(0, c.fatal.size()), c.fatal) << fatal[0];
    for (const auto& text : {srv.output(), srv.errors()}) {
      for (const auto* secret : {&current.Private, &old.Private, &other.Private})
        EXPECT_EQ(text.find(*secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kestotest
