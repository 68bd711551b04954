// Requests the server turns away before doing their work, through the real binary and a
// redis-server of the test's own: a request beyond the configured limits gets 400 with an
// empty body and leaves the store untouched; password invitations that find the hashing
// pool full get 503 with Retry-After and an empty body, and nothing of them is written;
// stores beyond a mailbox's bounds, or into a store out of memory, get 507 with an empty
// body and store nothing, while pulls go on.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/full_store.hpp"
#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"

namespace {

using kestotest::lookupKeys;
using kestotest::messagesOfSize;
using kestotest::pullRequest;
using kestotest::ServerWithStore;
using kestotest::storeRequest;
using kestotest::storeStep;
using kestotest::TestClient;
using vevuzezu::ToServerMessage;

ToServerMessage pullOf(int keys) { return pullRequest(lookupKeys(keys)); }

// `messages` messages of `payloadBytes` each, for a TestClient to seal.
ToServerMessage storeOf(int messages, std::size_t payloadBytes) {
  return storeRequest(messagesOfSize(messages, payloadBytes), "", "store-uuid");
}

TEST(MsgLimits, RequestsBeyondTheSettingsAreRefusedWith400) {
  ServerWithStore s({{"KESTOSRV__MAXLOOKUPKEYS", "4"},
                     {"KESTOSRV__MAXMESSAGES", "2"},
                     {"KESTOSRV__MAXMESSAGESIZE", "300"}});
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient client(s.server->port(), s.serverKey);

  const struct {
    const char* name;
    ToServerMessage request;
    bool refused;
  } cases[] = {
      {"5 lookup keys", pullOf(5), true},
      {"3 messages", storeOf(3, 10), true},
      {"a message of 400 bytes", storeOf(1, 400), true},
      {"4 lookup keys", pullOf(4), false},
      {"2 messages of 200 bytes", storeOf(2, 200), false},
  };
  std::int64_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = s.total();
    const auto reply = client.post(client.seal(c.request));
    if (c.refused) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(s.total(), before);  // not even counted: no store command ran
    } else {
      ++served;
      EXPECT_EQ(reply.status, 200);
      EXPECT_TRUE(client.open(reply.body).ok());
    }
  }
  EXPECT_EQ(s.total(), served);
  // Only the two messages that were within the limits are stored.
  EXPECT_EQ(s.redis.command({"ZCARD", "msg:dest"}).integer(), 2);
  EXPECT_NE(s.server->output().find("request refused: 5 lookup keys (limit 4)"), std::string::npos);
}

TEST(MsgLimits, StoresBeyondAMailboxBoundGet507AndStoreNothing) {
  ServerWithStore s({{"KESTOSRV__MAXMAILBOXMESSAGES", "2"}, {"KESTOSRV__MAXMAILBOXBYTES", "2000"}});
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient client(s.server->port(), s.serverKey);
  // Unlike any message of storeOf(), which this one would only move to a later second.
  ASSERT_EQ(client.post(client.seal(storeRequest("dest", "first"))).status, 200);

  const struct {
    const char* name;
    ToServerMessage request;
  } cases[] = {
      {"a third message", storeOf(2, 100)},
      {"2000 bytes more", storeOf(1, 1990)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = s.store().zset("msg:dest");
    const auto reply = client.post(client.seal(c.request));
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(s.store().zset("msg:dest"), before);
  }
  EXPECT_EQ(client.post(client.seal(storeOf(1, 100))).status, 200);
  EXPECT_EQ(s.store().zset("msg:dest").size(), 2u);
}

// A store full of junk (maxmemory reached, noeviction) used to answer every request 503:
// each one's first command, a statistics increment, was refused for memory, so not even
// the owner's pull, which frees memory, went through; and /healthz said ok throughout.
TEST(MsgLimits, FullStoreRefusesStoresWith507ButServesPullsAndHealthSaysFull) {
  ServerWithStore s;
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient client(s.server->port(), s.serverKey);
  const int admin = s.server->metricsPort();
  const auto health = [&](int status, const std::string& body) {
    return kestotest::waitUntil([&] {
      const auto r = kestotest::httpRequest(admin, "GET", "/healthz");
      return r.status == status && r.body == body;
    });
  };
  const auto usedMemory = [&] { return kestotest::usedMemory(s.redis); };
  for (const char* id : {"a", "b"}) {
    const auto r = client.post(
        client.seal(storeRequest("K", id + std::string(400 << 10, '.'), {.deliveryUuid = id})));
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_TRUE(health(200, "ok\n"));

  kestotest::makeFull(s.redis, 4 << 20, 512 << 10);
  EXPECT_TRUE(health(503, "store full\n"));

  const auto before = s.store().zset("msg:K");
  const auto total = s.total();
  const auto userMessages = s.store().counter("usermessages");
  for (const char* key : {"K", "other"}) {
    SCOPED_TRACE(key);
    const auto reply = client.post(client.seal(storeRequest(key, "one more")));
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(s.store().zset("msg:K"), before);
  EXPECT_FALSE(s.store().exists("msg:other"));

  const auto used = usedMemory();
  const auto reply = client.post(client.seal(pullRequest({"K"})));
  ASSERT_EQ(reply.status, 200);
  const auto pulled = client.open(reply.body);
  ASSERT_TRUE(pulled.ok()) << pulled.error().what();
  EXPECT_EQ(pulled->chat_size(), 2);
  EXPECT_FALSE(s.store().exists("msg:K"));
  EXPECT_EQ(s.store().zset("dvy:" + client.keys().Public).size(), 2u);
  // Two megabytes of messages left the store (the buffers that carried them shrink a
  // little later).
  EXPECT_TRUE(kestotest::waitUntil([&] { return usedMemory() < used - (1 << 20); }));
  // The request counter rides with the replay mark, which a full store still takes (three
  // requests); the section counters it refused were not counted, and failed nothing.
  EXPECT_EQ(s.total(), total + 3);
  EXPECT_EQ(s.store().counter("usermessages"), userMessages);

  EXPECT_TRUE(health(200, "ok\n"));
  EXPECT_EQ(client.post(client.seal(storeRequest("other", "fits again"))).status, 200);
  EXPECT_EQ(s.store().zset("msg:other").size(), 1u);
}

TEST(MsgLimits, DefaultAllows256LookupKeysPerPull) {
  ServerWithStore s;
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient client(s.server->port(), s.serverKey);
  EXPECT_EQ(client.post(client.seal(pullOf(257))).status, 400);
  EXPECT_EQ(s.total(), 0);
  const auto reply = client.post(client.seal(pullOf(256)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(client.open(reply.body).ok());
}

// One hashing thread and no queue: of many password invitations sent at once, those
// arriving while a hash runs are turned away. Every answer is one of the two kinds, and
// the store holds exactly the invitations that were answered 200.
TEST(MsgBusy, PasswordInvitationsBeyondTheHashingPoolGet503) {
  ServerWithStore s({{"KESTOSRV__HASHTHREADS", "1"}, {"KESTOSRV__HASHQUEUE", "0"}});
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient client(s.server->port(), s.serverKey);

  constexpr int kRequests = 12;
  std::vector<std::string> bodies;
  for (int i = 0; i < kRequests; ++i) {
    bodies.push_back(
        client.seal(storeStep("card " + std::to_string(i), 10, "password " + std::to_string(i))));
  }
  std::vector<kestotest::HttpReply> replies(kRequests);
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kRequests; ++i) {
    senders.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kRequests) std::this_thread::yield();
      replies[static_cast<std::size_t>(i)] = kestotest::httpRequest(
          s.server->port(), "POST", "/msg", {}, bodies[static_cast<std::size_t>(i)]);
    });
  }
  for (auto& t : senders) t.join();

  int created = 0;
  int busy = 0;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      auto opened = client.open(reply.body);
      ASSERT_TRUE(opened.ok()) << opened.error().what();
      EXPECT_EQ(opened->invitation().shortcode().size(), 10u);
      ++created;
    } else {
      ASSERT_EQ(reply.status, 503);
      EXPECT_EQ(reply.headers.at("Retry-After"), "1");
      EXPECT_EQ(reply.body, "");
      ++busy;
    }
  }
  EXPECT_GE(created, 1);
  EXPECT_GE(busy, 1);
  auto stored = s.redis.command({"KEYS", "zqiv:*"});
  EXPECT_EQ(static_cast<int>(stored.elements().size()), created);
  EXPECT_EQ(static_cast<int>(s.redis.command({"KEYS", "zqpw:*"}).elements().size()), created);

  // The pool is free again once the burst is over.
  auto later = client.send(storeStep("later", 10, "pw"));
  ASSERT_TRUE(later.ok()) << later.error().what();
}

}  // namespace
