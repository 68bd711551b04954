// What the pull hands out and what it leaves: bounded portions, oldest first; concurrent
// pulls; a failed step or a reply that cannot be sealed putting everything back; expired
// messages; a message stored together with its receipt request or not at all; and store
// failures reported as such.

#include <algorithm>
#include <chrono>
#include <map>

#include "tests/support/router_fixture.hpp"

namespace kestotest {
namespace {

using vevuzezu::ErrorCode;

class PortionTest : public SectionTest {
 protected:
  struct Seed {
    std::string key;
    std::string id;  // the payload starts with it
    std::size_t size;
    std::int64_t score;
  };

  // Stores the message straight into the store; returns its bytes.
  std::string seed(const Seed& s) {
    PackedUserMessage m;
    m.set_destination(s.key);
    m.set_payload(s.id + std::string(s.size, '.'));
    const std::string bytes = m.SerializeAsString();
    redis().command({"ZADD", "msg:" + s.key, std::to_string(s.score), bytes});
    return bytes;
  }

  static vevuzezu::server::RouterOptions portion(std::int64_t messages, std::int64_t bytes,
                                                 std::int64_t ttl = 0) {
    auto o = roomyOptions();
    o.pull.maxMessages = messages;
    o.pull.maxBytes = bytes;
    o.pull.messageTtl = ttl;
    return o;
  }

  static std::string idOf(const PackedUserMessage& m) { return m.payload().substr(0, 1); }
};

// A pull used to pop everything under a key at once: one reply of any size, which could
// outlast the store's time-out and lose every message it carried.
TEST_F(PortionTest, PullHandsOutBoundedPortionsOldestFirstAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::int64_t maxMessages, maxBytes;
    std::vector<Seed> seeded;
    std::vector<std::string> keys;
    std::vector<std::string> replies;  // ids per pull, in order
  };
  const Case cases[] = {
      {"message bound",
       2,
       1 << 20,
       {{"K", "a", 10, 101},
        {"K", "b", 10, 102},
        {"K", "c", 10, 103},
        {"K", "d", 10, 104},
        {"K", "e", 10, 105}},
       {"K"},
       {"ab", "cd", "e", ""}},
      {"octet bound",
       100,
       2500,
       {{"K", "e", 1000, 105},
        {"K", "d", 1000, 104},
        {"K", "c", 1000, 103},
        {"K", "b", 1000, 102},
        {"K", "a", 1000, 101}},
       {"K"},
       {"ab", "cd", "e", ""}},
      {"a message beyond the octet bound goes alone",
       100,
       500,
       {{"K", "a", 2000, 101}, {"K", "b", 10, 102}, {"K", "c", 10, 103}},
       {"K"},
       {"a", "bc", ""}},
      {"a large message waits for its turn",
       100,
       500,
       {{"K", "a", 10, 101}, {"K", "b", 2000, 102}, {"K", "c", 10, 103}},
       {"K"},
       {"a", "b", "c", ""}},
      {"one portion across keys, keys in request order",
       4,
       1 << 20,
       {{"K2", "d", 10, 101},
        {"K2", "e", 10, 102},
        {"K1", "a", 10, 201},
        {"K1", "b", 10, 202},
        {"K1", "c", 10, 203}},
       {"K1", "K2"},
       {"abcd", "e", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    auto router = createRouter(kDefaultCap, portion(c.maxMessages, c.maxBytes));
    ASSERT_NE(router, nullptr);
    // Every seeded message, by key, as the store must still hold it until delivered.
    std::map<std::string, Members> waiting;
    std::map<std::string, std::string> keyOf;
    for (const auto& s : c.seeded) {
      waiting["msg:" + s.key].emplace_back(seed(s), std::to_string(s.score));
      keyOf[s.id] = "msg:" + s.key;
    }
    for (auto& [key, members] : waiting) {
      std::sort(members.begin(), members.end(),
                [](const auto& x, const auto& y) { return x.second < y.second; });
    }
    for (const auto& want : c.replies) {
      SCOPED_TRACE(want);
      auto r = routeOk(pullRequest(c.keys), router.get());
      std::string got;
      for (const auto& m : r.chat()) {
        got += idOf(m);
        auto& left = waiting[keyOf[idOf(m)]];
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [&](const auto& e) {
                                    PackedUserMessage stored;
                                    stored.ParseFromString(e.first);
                                    return idOf(stored) == idOf(m);
                                  }),
                   left.end());
      }
      EXPECT_EQ(got, want);
      for (const auto& [key, members] : waiting) EXPECT_EQ(zset(key), members) << key;
    }
  }
}

TEST_F(PortionTest, ConcurrentPullsDeliverEveryMessageExactlyOnce) {
  router_ = createRouter(kDefaultCap, portion(3, 1 << 20));
  ASSERT_NE(router_, nullptr);
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    PackedUserMessage m;
    m.set_destination("K");
    m.set_payload(std::to_string(i));
    redis().command({"ZADD", "msg:K", std::to_string(1000 + i % 7), m.SerializeAsString()});
  }
  std::map<std::string, int> delivered;
  for (int round = 0; round < kMessages && redis().command({"EXISTS", "msg:K"}).integer();
       ++round) {
    for (auto& r : routeAll(std::vector<ToServerMessage>(8, pullRequest({"K"})))) {
      ASSERT_TRUE(r.ok()) << r.error().what();
      ASSERT_TRUE(r->has_value());
      for (const auto& m : (*r)->chat()) ++delivered[m.payload()];
    }
  }
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [payload, times] : delivered) EXPECT_EQ(times, 1) << payload;
}

// A step of the pass that the store refuses, after messages of an earlier key were taken:
// the pass fails as a store failure and the store holds exactly what it held before.
TEST_F(PortionTest, RefusedStepOfAPassPutsEverythingBack) {
  struct Case {
    const char* name;
    std::vector<std::string> acl;  // ACL SETUSER default ...
  };
  const Case cases[] = {
      {"read of the second key", {"resetkeys", "~statistics:*", "~msg:K1", "~zqan:*"}},
      {"removal", {"-zrem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    seed({"K1", "a", 10, 101});
    seed({"K1", "b", 10, 102});
    seed({"K2", "c", 10, 103});
    const auto k1 = zset("msg:K1"), k2 = zset("msg:K2");
    std::vector<std::string> acl = {"ACL", "SETUSER", "default"};
    acl.insert(acl.end(), c.acl.begin(), c.acl.end());
    ASSERT_FALSE(redis().command(acl).isError());
    auto r = route(pullRequest({"K1", "K2"}));
    redis().command({"ACL", "SETUSER", "default", "allkeys", "+@all"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
    EXPECT_EQ(zset("msg:K1"), k1);
    EXPECT_EQ(zset("msg:K2"), k2);
  }
}

// The pull used to take the messages before anyone knew whether the reply carrying them
// reached its client: a reply that could not be sealed, or was lost on the way, lost them.
// Now they stay stored (leased) until the caller settles the pull: released, the store is
// exactly as before; confirmed, they leave it and their receipts are recorded.
TEST_F(PortionTest, MessagesLeaveTheStoreOnlyOnceTheirReplyWasDelivered) {
  auto store = pullRequest({});
  store.set_from("S");
  auto* m = store.add_messages();
  m->set_destination("K");
  m->set_payload("with receipt");
  m->set_server_delivery_uuid("U");
  ASSERT_TRUE(route(store).ok());
  const auto before = zset("msg:K");
  ASSERT_EQ(before.size(), 1u);

  const auto pull = pullRequest({"K"});
  auto released = io_.run([&]() -> boost::asio::awaitable<vevuzezu::Result<int>> {
    auto r = co_await router_->Route(pull);
    if (!r) co_return std::move(r).error();
    const int carried = r->response ? r->response->chat_size() : -1;
    co_await r->delivery.release();
    co_return carried;
  });
  ASSERT_TRUE(released.ok()) << released.error().what();
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(zset("msg:K"), before);
  EXPECT_EQ(redis().command({"SMEMBERS", "dvyrq:U"}).elements().size(), 1u);
  EXPECT_FALSE(exists("dvy:S"));

  // While one pull holds the lease, another finds nothing to take.
  auto held = io_.run([&]() -> boost::asio::awaitable<vevuzezu::Result<std::pair<int, int>>> {
    auto first = co_await router_->Route(pull);
    if (!first) co_return std::move(first).error();
    auto second = co_await router_->Route(pull);
    if (!second) co_return std::move(second).error();
    const int a = first->response ? first->response->chat_size() : -1;
    const int b = second->response ? second->response->chat_size() : -1;
    if (auto st = co_await first->delivery.confirm(); !st) co_return std::move(st).error();
    co_await second->delivery.release();
    co_return std::make_pair(a, b);
  });
  ASSERT_TRUE(held.ok()) << held.error().what();
  EXPECT_EQ(held->first, 1);
  EXPECT_EQ(held->second, 0);
  EXPECT_FALSE(exists("msg:K"));
  EXPECT_FALSE(exists("dvyrq:U"));
  EXPECT_EQ(zset("dvy:S").size(), 1u);
}

TEST_F(PortionTest, ExpiredMessagesAreDroppedBeforeThePullReads) {
  router_ = createRouter(kDefaultCap, portion(100, 1 << 20, 100));
  ASSERT_NE(router_, nullptr);
  const auto now = nowSeconds();
  seed({"K", "o", 10, now - 1000});
  seed({"K", "p", 10, now - 500});
  seed({"K", "f", 10, now - 50});
  seed({"K", "g", 10, now});
  // A key holding only expired messages holds nothing: its invitation answer is handed over.
  seed({"A", "x", 10, now - 1000});
  Invitation answer;
  answer.set_payload("answer");
  redis().command({"SET", "zqan:A", answer.SerializeAsString()});

  auto r = routeOk(pullRequest({"K", "A"}));
  ASSERT_EQ(r.chat_size(), 2);
  EXPECT_EQ(idOf(r.chat(0)), "f");
  EXPECT_EQ(idOf(r.chat(1)), "g");
  ASSERT_TRUE(r.has_invitation());
  EXPECT_EQ(r.invitation().payload(), "answer");
  EXPECT_FALSE(exists("msg:K"));
  EXPECT_FALSE(exists("msg:A"));
}

// When the receipt request could not be written the message was stored all the same:
// delivered, with no receipt for a sender told that storing failed.
TEST_F(PortionTest, MessageAndItsReceiptRequestAreStoredTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<std::string> poison;  // a store command run first
    bool restrict;                    // reach only the counters and the mailbox
  };
  const Case cases[] = {
      {"receipt key of another kind", {"SET", "dvyrq:U", "x"}, false},
      {"receipt key out of reach", {}, true},
      {"message key of another kind", {"SET", "msg:K", "x"}, false},
  };
  auto store = pullRequest({});
  store.set_from("S");
  store.set_uuid("req");
  auto* m = store.add_messages();
  m->set_destination("K");
  m->set_payload("p");
  m->set_server_delivery_uuid("U");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    if (!c.poison.empty()) redis().command(c.poison);
    const auto msgType = redis().command({"TYPE", "msg:K"}).str();
    const auto receiptType = redis().command({"TYPE", "dvyrq:U"}).str();
    if (c.restrict) restrictKeys({"statistics:*", "msg:*", "msgsz:*"});
    auto r = route(store);
    redis().command({"ACL", "SETUSER", "default", "allkeys"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
    EXPECT_EQ(redis().command({"TYPE", "msg:K"}).str(), msgType);
    EXPECT_EQ(redis().command({"TYPE", "dvyrq:U"}).str(), receiptType);
    EXPECT_NE(redis().command({"TYPE", "msg:K"}).str(), "zset");
    EXPECT_NE(redis().command({"TYPE", "dvyrq:U"}).str(), "set");
  }

  redis().flushAll();
  auto ok = routeOk(store);
  EXPECT_EQ(ok.uuid_ack(), "req");
  EXPECT_EQ(zset("msg:K").size(), 1u);
  EXPECT_EQ(redis().command({"SISMEMBER", "dvyrq:U", "S"}).integer(), 1);
}

// A store that is down used to look like an empty mailbox to the client.
TEST_F(PortionTest, StoreThatIsDownIsReportedAsUnavailable) {
  redis().stop();
  const ToServerMessage requests[] = {pullRequest({"K"}), [] {
                                        auto s = pullRequest({});
                                        s.add_messages()->set_destination("K");
                                        return s;
                                      }()};
  for (const auto& req : requests) {
    auto r = route(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
  }
  redis().start();
  EXPECT_TRUE(route(pullRequest({"K"})).ok());
}

}  // namespace
}  // namespace kestotest
