// Long polls through the real kestosrv binary: clients that leave in every way are
// noticed, and a stopping server answers its waiting polls and finishes what is under
// way before it exits.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"

namespace kestotest {
namespace {

using namespace std::chrono_literals;

// Clients that send something after their long-poll request and then leave: the bytes
// must not hide the leaving. Each wait ends, its channel is given up and no socket of
// the server is left half-closed.
TEST(LongPollProcess, ClientsLeavingAfterTrailingBytesAreNoticed) {
  RedisServer redis;
  const StoreProbe store(redis);
  auto server = startServer(redis);
  const TestClient client(server->port(), TestClient::fetchServerKey(server->port()));
  const struct {
    const char* name;
    std::string trailing;
    bool reset;
  } cases[] = {
      {"one stray byte, then close", "x", false},
      {"the next request's head, then close", "GET /id HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a few bytes, then reset", "abc", true},
  };
  constexpr int kClients = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < kClients; ++i) {
      const std::string body = client.seal(pullRequest({"gone-" + std::to_string(i)}, 3600));
      conns.push_back(std::make_unique<RawConnection>(server->port()));
      ASSERT_TRUE(conns.back()->send(postOf(body)));
    }
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(
          waitUntil([&] { return store.subscribers("msgch:gone-" + std::to_string(i)) == 1; }));
    }
    for (auto& conn : conns) {
      ASSERT_TRUE(conn->send(c.trailing));
    }
    std::this_thread::sleep_for(100ms);  // the bytes arrive while the polls wait
    for (int i = 0; i < kClients; ++i) {
      EXPECT_EQ(store.subscribers("msgch:gone-" + std::to_string(i)), 1) << "ended too early";
    }
    for (auto& conn : conns) {
      if (c.reset) {
        conn->reset();
      } else {
        conn->close();
      }
    }
    for (int i = 0; i < kClients; ++i) {
      EXPECT_TRUE(
          waitUntil([&] { return store.subscribers("msgch:gone-" + std::to_string(i)) == 0; }));
    }
    EXPECT_TRUE(waitUntil([&] { return serverHeldConnections(server->port()) == 0; }))
        << serverHeldConnections(server->port()) << " still held";
  }
  // The server still serves, and nothing was taken from the store on the way out.
  ASSERT_TRUE(client.send(storeRequest("gone-0", "later")));
  auto pulled = client.send(pullRequest({"gone-0"}, 0));
  ASSERT_TRUE(pulled) << pulled.error().what();
  EXPECT_EQ(pulled->chat_size(), 1);
}

// A client that keeps its connection while the poll waits, and pipelines its next request
// behind it: that request is answered after the poll's, in order.
TEST(LongPollProcess, RequestSentDuringTheWaitIsAnsweredAfterIt) {
  RedisServer redis;
  const StoreProbe store(redis);
  auto server = startServer(redis);
  const TestClient client(server->port(), TestClient::fetchServerKey(server->port()));
  const std::string body = client.seal(pullRequest({"pipelined"}, 3600));
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.send(postOf(body)));
  ASSERT_TRUE(waitUntil([&] { return store.subscribers("msgch:pipelined") == 1; }));
  ASSERT_TRUE(conn.send("GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.send(storeRequest("pipelined", "wake")));

  const auto first = conn.receiveResponse();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("HTTP/1.1 200")) << *first;
  const auto blank = first->find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  auto opened = client.open(first->substr(blank + 4));
  ASSERT_TRUE(opened) << opened.error().what();
  ASSERT_EQ(opened->chat_size(), 1);
  EXPECT_EQ(opened->chat(0).payload(), "wake");

  const auto second = conn.receiveResponse();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with("HTTP/1.1 200")) << *second;
  EXPECT_NE(second->find("\"publicKey\""), std::string::npos) << *second;
}

// SIGTERM: the waiting poll gets its sealed empty answer at once, a request still on its
// way in is read and answered, and the process exits with status 0. A second signal does
// not wait for anything.
TEST(LongPollProcess, SigtermAnswersWaitingPollsAndFinishesRequestsUnderWay) {
  RedisServer redis;
  const StoreProbe store(redis);
  auto server = startServer(redis);
  const TestClient client(server->port(), TestClient::fetchServerKey(server->port()));
  auto waiting =
      std::async(std::launch::async, [&] { return client.send(pullRequest({"term"}, 3600)); });
  ASSERT_TRUE(waitUntil([&] { return store.subscribers("msgch:term") == 1; }));

  // A store request of which only half the body has arrived.
  const std::string body = client.seal(storeRequest("kept", "under way"));
  RawConnection inFlight(server->port());
  ASSERT_TRUE(inFlight.send(postHead(body.size()) + body.substr(0, body.size() / 2)));
  std::this_thread::sleep_for(200ms);

  server->signal(SIGTERM);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto answered = waiting.get();
  ASSERT_TRUE(answered) << answered.error().what();
  EXPECT_EQ(answered->chat_size(), 0);
  EXPECT_FALSE(answered->has_invitation());

  ASSERT_TRUE(inFlight.send(body.substr(body.size() / 2)));
  const auto reply = inFlight.receiveResponse();
  ASSERT_TRUE(reply) << server->output();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
  auto opened = client.open(reply->substr(reply->find("\r\n\r\n") + 4));
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(opened->uuid_ack(), "uuid-under way");

  EXPECT_EQ(server->waitExit(30s), 0) << server->output() << server->errors();
  EXPECT_EQ(redis.command({"ZCARD", "msg:kept"}).integer(), 1);
  EXPECT_EQ(store.subscribers("msgch:term"), 0);
}

TEST(LongPollProcess, SecondSignalExitsAtOnce) {
  RedisServer redis;
  auto server = startServer(redis);
  // An idle connection that never sends a request holds the drain open for its time.
  RawConnection lingering(server->port());
  ASSERT_TRUE(lingering.send(postHead(10)));
  std::this_thread::sleep_for(100ms);
  server->signal(SIGTERM);
  ASSERT_TRUE(server->waitForOutput("shutting down"));
  server->signal(SIGINT);
  EXPECT_EQ(server->waitExit(30s), 128 + SIGINT) << server->output();
}

// The octets the waiting long polls hold of their requests, as the operators' page says.
double heldBytes(const KestosrvProcess& server) {
  const auto page = httpRequest(server.metricsPort(), "GET", "/metrics").body;
  const std::string name = "\nkestosrv_long_polls_held_bytes ";
  const auto at = page.find(name);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no held bytes on the page";
    return -1;
  }
  return std::stod(page.substr(at + name.size()));
}

// A waiting poll keeps only what it waits with: members nobody reads, the messages it
// stored and the lookup keys' unread members are let go before the wait, and what is
// kept still answers the poll. A request queued for nested forwarding is kept whole, so
// it counts whole against the bound on what waiting polls hold together: beyond the
// bound it is answered at once, and queued unchanged.
TEST(LongPollProcess, WaitingPollsHoldOnlyWhatTheyWaitWith) {
  RedisServer redis;
  const StoreProbe store(redis);
  auto server = startServer(redis, {{"KESTOSRV__MAXLONGPOLLBYTES", "65536"}});
  ASSERT_NE(server->metricsPort(), 0);
  const TestClient client(server->port(), TestClient::fetchServerKey(server->port()));

  auto heavy = pullRequest({"held-a"}, 3600);
  heavy.set_uuid("heavy");
  heavy.set_payload(std::string(1 << 20, 'p'));
  heavy.set_type(std::string(64 << 10, 't'));
  heavy.mutable_pull_request(0)->set_lookup_signature(std::string(256 << 10, 's'));
  *heavy.add_device_messages() = userMessage("device", std::string(256 << 10, 'd'));
  *heavy.add_messages() = userMessage("held-elsewhere", std::string(512 << 10, 'm'));
  RawConnection waiting(server->port());
  ASSERT_TRUE(waiting.send(postOf(client.seal(heavy))));
  ASSERT_TRUE(waitUntil([&] { return store.subscribers("msgch:held-a") == 1; }));
  const double held = heldBytes(*server);
  EXPECT_GT(held, 0);
  EXPECT_LT(held, 16 << 10) << "the poll holds more than its reply key and lookup key";

  auto forwarded = pullRequest({"held-b"}, 3600);
  forwarded.set_uuid("forwarded");
  forwarded.set_payload(std::string(128 << 10, 'f'));
  forwarded.mutable_matriochka_message()->set_lookup_key("next-hop");
  const auto answered = client.post(client.seal(forwarded));
  ASSERT_EQ(answered.status, 200);
  auto ack = client.open(answered.body);
  ASSERT_TRUE(ack) << ack.error().what();
  EXPECT_EQ(ack->uuid_ack(), "forwarded");
  const auto queued = store.zset("mtk");
  ASSERT_EQ(queued.size(), 1u);
  vevuzezu::ToServerMessage inQueue;
  ASSERT_TRUE(inQueue.ParseFromString(queued.front().first));
  EXPECT_EQ(inQueue.payload(), forwarded.payload());
  EXPECT_EQ(store.subscribers("msgch:held-b"), 0);

  // The trimmed poll is still answered with what it waited for, sealed to its key.
  ASSERT_TRUE(client.send(storeRequest("held-a", "wake")));
  const auto reply = waiting.receiveResponse();
  ASSERT_TRUE(reply);
  const auto blank = reply->find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos) << *reply;
  auto opened = client.open(reply->substr(blank + 4));
  ASSERT_TRUE(opened) << opened.error().what();
  ASSERT_EQ(opened->chat_size(), 1);
  EXPECT_EQ(opened->chat(0).payload(), "wake");
  EXPECT_TRUE(waitUntil([&] { return heldBytes(*server) == 0; }));
  // What the poll stored before its wait is there.
  auto stored = client.send(pullRequest({"held-elsewhere"}));
  ASSERT_TRUE(stored) << stored.error().what();
  ASSERT_EQ(stored->chat_size(), 1);
  EXPECT_EQ(stored->chat(0).payload().size(), std::size_t{512 << 10});
}

}  // namespace
}  // namespace kestotest
