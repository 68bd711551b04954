// The message endpoint under the conditions a busy relay lives in, through the real
// binary with its serving threads and a redis-server of the test's own: many clients
// storing, pulling and long polling one lookup key at once; the store going away while
// polls wait; and several requests on one kept-alive connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"

namespace kestotest {
namespace {

using vevuzezu::FromServerMessage;
using vevuzezu::ToServerMessage;
using namespace std::chrono_literals;

// The sealed response of a raw 200 exchange, opened.
FromServerMessage openResponse(const TestClient& client, const std::optional<std::string>& raw) {
  if (!raw) {
    ADD_FAILURE() << "the server closed the connection instead of answering";
    return {};
  }
  if (!raw->starts_with("HTTP/1.1 200")) {
    ADD_FAILURE() << "not a 200: " << raw->substr(0, raw->find("\r\n"));
    return {};
  }
  const auto blank = raw->find("\r\n\r\n");
  auto opened = client.open(raw->substr(blank == std::string::npos ? raw->size() : blank + 4));
  if (!opened) {
    ADD_FAILURE() << opened.error().what();
    return {};
  }
  return std::move(*opened);
}

// Storers, plain pullers and two long pollers on one lookup key, all at once, every one on
// connections of its own: each payload reaches exactly one puller, none stays behind,
// every request succeeds, and each receipt is recorded once.
TEST(MsgConcurrency, EveryMessageIsHandedOverExactlyOnce) {
  // Small portions, so that pulls overlap over many rounds rather than one taking all.
  ServerWithStore s(std::map<std::string, std::string>{{"KESTOSRV__MAXPULLMESSAGES", "3"}});
  ASSERT_FALSE(s.serverKey.empty());
  constexpr int kStorers = 3;
  constexpr int kPerStorer = 40;
  const std::string key = "shared";

  std::mutex mu;
  std::map<std::string, int> delivered;  // payload → times handed over
  std::vector<std::string> failures;
  auto record = [&](const vevuzezu::Result<FromServerMessage>& r) {
    std::lock_guard lock(mu);
    if (!r) {
      failures.push_back(r.error().what());
      return 0;
    }
    for (const auto& m : r->chat()) ++delivered[m.payload()];
    return r->chat_size();
  };

  std::atomic<bool> storesDone{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      const TestClient client(s.server->port(), s.serverKey);
      // Until the storers are done and a pull after that finds nothing.
      for (;;) {
        const bool last = storesDone.load();
        if (record(client.send(pullRequest({key}))) == 0 && last) return;
      }
    });
  }
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      const TestClient client(s.server->port(), s.serverKey);
      for (;;) {
        const bool last = storesDone.load();
        if (record(client.send(pullRequest({key}, 1))) == 0 && last) return;
      }
    });
  }
  std::vector<std::thread> storers;
  for (int w = 0; w < kStorers; ++w) {
    storers.emplace_back([&, w] {
      const TestClient client(s.server->port(), s.serverKey);
      for (int i = 0; i < kPerStorer; ++i) {
        const std::string id = std::to_string(w) + "-" + std::to_string(i);
        auto r = client.send(storeRequest(key, "p" + id, {.deliveryUuid = "u" + id}));
        std::lock_guard lock(mu);
        if (!r) {
          failures.push_back(r.error().what());
        } else if (r->uuid_ack() != "uuid-p" + id) {
          failures.push_back("store of " + id + " acknowledged as " + r->uuid_ack());
        }
      }
    });
  }
  for (auto& t : storers) t.join();
  storesDone = true;
  for (auto& t : threads) t.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kStorers * kPerStorer));
  for (const auto& [payload, times] : delivered) EXPECT_EQ(times, 1) << payload;
  EXPECT_EQ(s.redis.command({"EXISTS", "msg:" + key}).integer(), 0);
  EXPECT_TRUE(s.redis.command({"KEYS", "dvyrq:*"}).elements().empty());
  std::int64_t receipts = 0;
  const auto receiptKeys = s.redis.command({"KEYS", "dvy:*"});
  for (const auto& k : receiptKeys.elements()) {
    receipts += s.redis.command({"ZCARD", k.str()}).integer();
  }
  EXPECT_EQ(receipts, kStorers * kPerStorer);
}

// The store stops while long polls wait and starts again later. While it is down a new
// request is refused at once and a poll whose time runs out answers; none hangs. Once it
// is back the waiting polls are woken by what is stored then, or answer 503 with the
// message left in the store; and waiting polls cost the store nothing while they wait.
TEST(MsgConcurrency, StoreOutageDuringLongPolls) {
  ServerWithStore s;
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient client(s.server->port(), s.serverKey);
  const std::vector<std::string> keys = {"out-0", "out-1", "out-2", "out-2"};  // one shared
  std::vector<std::future<TestClient::Exchange>> polls;
  for (const auto& k : keys) {
    const std::string body = client.seal(pullRequest({k}, 120));
    polls.push_back(std::async(std::launch::async, [&client, body] { return client.post(body); }));
  }
  const std::string shortBody = client.seal(pullRequest({"out-short"}, 2));
  for (const auto& k : {"out-0", "out-1", "out-2"}) {
    ASSERT_TRUE(waitUntil([&] { return s.store().subscribers(std::string("msgch:") + k) == 1; }))
        << k;
  }
  auto shortPoll =
      std::async(std::launch::async, [&client, shortBody] { return client.post(shortBody); });
  ASSERT_TRUE(waitUntil([&] { return s.store().subscribers("msgch:out-short") == 1; }));

  s.redis.stop();
  const auto refused = client.post(client.seal(pullRequest({"out-0"})));
  EXPECT_EQ(refused.status, 503);
  ASSERT_EQ(shortPoll.wait_for(60s), std::future_status::ready) << "poll hung in the outage";
  const auto shortAnswer = shortPoll.get();
  EXPECT_TRUE(shortAnswer.status == 200 || shortAnswer.status == 503) << shortAnswer.status;
  if (shortAnswer.status == 200) {
    auto opened = client.open(shortAnswer.body);
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_EQ(opened->chat_size(), 0);
  }
  for (auto& p : polls) {
    EXPECT_EQ(p.wait_for(0s), std::future_status::timeout) << "a waiting poll gave up early";
  }

  s.redis.start();
  for (const auto& k : {"out-0", "out-1", "out-2"}) {
    ASSERT_TRUE(waitUntil([&] { return s.store().subscribers(std::string("msgch:") + k) == 1; }))
        << k << " not subscribed again";
  }
  // Once the woken polls have looked again, waiting ones ask nothing of the store: a
  // spinning poll would never let it fall quiet. (Each reading is one command itself.)
  const auto commands = [&] {
    const std::string info = s.redis.command({"INFO", "stats"}).str();
    const auto at = info.find("total_commands_processed:");
    return std::stoll(info.substr(at + 25));
  };
  EXPECT_TRUE(waitUntil([&] {
    const auto before = commands();
    std::this_thread::sleep_for(500ms);
    return commands() - before <= 2;
  })) << "the store is asked again and again while polls wait";

  ASSERT_TRUE(client.send(storeRequest("out-0", "a")));
  ASSERT_TRUE(client.send(storeRequest("out-1", "b")));
  ASSERT_TRUE(client.send(storeRequest("out-2", "c")));
  std::map<std::string, int> handedOver;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    ASSERT_EQ(polls[i].wait_for(60s), std::future_status::ready) << "poll hung after the outage";
    const auto answer = polls[i].get();
    ASSERT_TRUE(answer.status == 200 || answer.status == 503) << answer.status;
    if (answer.status != 200) continue;
    auto opened = client.open(answer.body);
    ASSERT_TRUE(opened) << opened.error().what();
    for (const auto& m : opened->chat()) ++handedOver[m.payload()];
  }
  // What no poll took is still stored; nothing was handed over twice.
  for (const auto& [k, payload] : {std::pair{"out-0", "a"}, {"out-1", "b"}, {"out-2", "c"}}) {
    const auto left = s.redis.command({"ZCARD", std::string("msg:") + k}).integer();
    EXPECT_EQ(handedOver[payload] + left, 1) << payload;
  }
}

// Several requests on one kept-alive connection, one after the other and then pipelined,
// with a long poll after ordinary requests: each is answered in order on that connection.
TEST(MsgConcurrency, KeepAliveConnectionCarriesRequestsInOrder) {
  ServerWithStore s;
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient client(s.server->port(), s.serverKey);
  const TestClient other(s.server->port(), s.serverKey);
  RawConnection conn(s.server->port());

  ASSERT_TRUE(conn.send(postOf(client.seal(storeRequest("ka", "one")))));
  EXPECT_EQ(openResponse(client, conn.receiveResponse()).uuid_ack(), "uuid-one");
  ASSERT_TRUE(conn.send(postOf(client.seal(pullRequest({"ka"})))));
  auto pulled = openResponse(client, conn.receiveResponse());
  ASSERT_EQ(pulled.chat_size(), 1);
  EXPECT_EQ(pulled.chat(0).payload(), "one");
  ASSERT_TRUE(conn.send("GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto id = conn.receiveResponse();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("HTTP/1.1 200")) << *id;

  // A long poll after them, woken by another client.
  ASSERT_TRUE(conn.send(postOf(client.seal(pullRequest({"ka"}, 60)))));
  ASSERT_TRUE(waitUntil([&] { return s.store().subscribers("msgch:ka") == 1; }));
  ASSERT_TRUE(other.send(storeRequest("ka", "two")));
  auto woken = openResponse(client, conn.receiveResponse());
  ASSERT_EQ(woken.chat_size(), 1);
  EXPECT_EQ(woken.chat(0).payload(), "two");

  // Three requests in one write: store, pull, identity.
  ASSERT_TRUE(conn.send(postOf(client.seal(storeRequest("ka", "three"))) +
                        postOf(client.seal(pullRequest({"ka"}))) +
                        "GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(openResponse(client, conn.receiveResponse()).uuid_ack(), "uuid-three");
  auto third = openResponse(client, conn.receiveResponse());
  ASSERT_EQ(third.chat_size(), 1);
  EXPECT_EQ(third.chat(0).payload(), "three");
  const auto idAgain = conn.receiveResponse();
  ASSERT_TRUE(idAgain);
  const auto bodyOf = [](const std::string& raw) { return raw.substr(raw.find("\r\n\r\n")); };
  EXPECT_TRUE(idAgain->starts_with("HTTP/1.1 200")) << *idAgain;
  EXPECT_EQ(bodyOf(*idAgain), bodyOf(*id));
  EXPECT_TRUE(conn.established());
}

}  // namespace
}  // namespace kestotest
