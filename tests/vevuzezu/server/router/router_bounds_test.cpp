// What the store keeps, against a real redis-server: a mailbox's bounds by count and by
// bytes, which refuse a store whole; the mailbox's running byte total, exact across every
// way members come and go; a store out of memory, which refuses stores whole but still
// lets owners pull; and the expiry of receipt requests and receipts.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/full_store.hpp"
#include "tests/support/router_fixture.hpp"
#include "tests/support/wait.hpp"
#include "vevuzezu/server/router/sweeper.hpp"

namespace kestotest {
namespace {

using vevuzezu::ErrorCode;
using namespace std::chrono_literals;

class BoundsTest : public SectionTest {
 protected:
  static vevuzezu::server::RouterOptions bounded(std::int64_t messages, std::int64_t bytes,
                                                 std::int64_t ttl = 0) {
    auto o = roomyOptions();
    o.bounds.maxMailboxMessages = messages;
    o.bounds.maxMailboxBytes = bytes;
    o.pull.messageTtl = ttl;
    return o;
  }

  // A message for `key` whose serialized form is exactly `bytes` long (at least 10).
  static PackedUserMessage sized(const std::string& key, char id, std::size_t bytes) {
    PackedUserMessage m;
    m.set_destination(key);
    m.set_payload(std::string(1, id));
    const std::size_t overhead = m.ByteSizeLong();
    m.set_payload(std::string(1, id) + std::string(bytes - overhead, '.'));
    // One more octet of payload may take one more octet of length prefix.
    while (m.ByteSizeLong() > bytes) m.mutable_payload()->pop_back();
    return m;
  }

  // The octets under msg:<key>, summed from the store's own members.
  static std::int64_t storedBytes(const std::string& key) {
    std::int64_t sum = 0;
    for (const auto& [member, score] : store().zset("msg:" + key)) {
      sum += static_cast<std::int64_t>(member.size());
    }
    return sum;
  }

  // The byte total the router keeps for `key`: the one "msgsz:" key ending in it, or -1
  // when there is none.
  std::int64_t total(const std::string& key) const {
    for (const auto& k : keysMatching("msgsz:*")) {
      if (k.size() >= key.size() && k.compare(k.size() - key.size(), key.size(), key) == 0 &&
          k[k.size() - key.size() - 1] == '}') {
        return redis().command({"GET", k}).asInteger().value();
      }
    }
    return -1;
  }
};

// A store that would take a mailbox past either bound is refused whole with ErrorCode::full:
// nothing of the request is written, in any mailbox, however many of its messages would
// have fitted. A byte-identical message only moves to the later second, so it counts
// nothing. A pull then makes room for the same request.
TEST_F(BoundsTest, StoreBeyondAMailboxBoundIsRefusedWholeAndAPullMakesRoom) {
  router_ = createRouter(kDefaultCap, bounded(3, 1000));
  ASSERT_NE(router_, nullptr);
  struct Case {
    const char* name;
    std::vector<PackedUserMessage> present;  // stored first, under K
    std::vector<PackedUserMessage> request;
    bool refused;
  };
  const auto k = [](char id, std::size_t bytes = 100) { return sized("K", id, bytes); };
  const Case cases[] = {
      {"count: the last message passes", {k('a'), k('b')}, {k('c'), k('d')}, true},
      {"count: a fitting mailbox first",
       {k('a'), k('b')},
       {sized("A", 'x', 50), k('c'), k('d')},
       true},
      {"count: at the bound", {k('a'), k('b')}, {k('c')}, false},
      {"count: the same bytes again", {k('a'), k('b'), k('c')}, {k('a'), k('c')}, false},
      {"bytes: one octet over", {k('a', 600)}, {k('b', 200), k('c', 201)}, true},
      {"bytes: at the bound", {k('a', 600)}, {k('b', 200), k('c', 200)}, false},
      {"bytes: one message larger than the bound", {}, {k('a', 1001)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    if (!c.present.empty()) {
      ASSERT_TRUE(route(storeRequest(c.present)).ok());
    }
    const auto before = zset("msg:K");
    const auto totalBefore = total("K");

    auto r = route(storeRequest(c.request, "sender-key", "req-2"));
    if (!c.refused) {
      ASSERT_TRUE(r.ok()) << r.error().what();
      EXPECT_EQ((*r)->uuid_ack(), "req-2");
      EXPECT_EQ(total("K"), storedBytes("K"));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::full) << r.error().what();
    EXPECT_EQ(zset("msg:K"), before);  // members and scores
    EXPECT_EQ(total("K"), totalBefore);
    EXPECT_FALSE(exists("msg:A"));
    EXPECT_EQ(total("A"), -1);

    // The owner pulls: room again, and the same request goes in.
    if (!c.present.empty()) {
      EXPECT_EQ(routeOk(pullRequest({"K"})).chat_size(), static_cast<int>(c.present.size()));
    }
    if (c.request.size() == 1 && c.request[0].ByteSizeLong() > 1000) continue;
    auto again = route(storeRequest(c.request, "sender-key", "req-2"));
    ASSERT_TRUE(again.ok()) << again.error().what();
    EXPECT_EQ(total("K"), storedBytes("K"));
  }
}

// The byte total of a mailbox follows every way its members come and go: stores (with
// repeats), a pull in portions, a pull whose reply did not arrive (released), expiry
// at the pull and by the sweep; it goes with the last member. A mailbox stored before the
// totals existed is summed by the next store.
TEST_F(BoundsTest, ByteTotalStaysExactAcrossStorePullPutBackAndExpiry) {
  auto options = bounded(100, 1 << 20, 100);
  options.pull.maxMessages = 2;
  router_ = createRouter(kDefaultCap, options);
  ASSERT_NE(router_, nullptr);
  const auto exact = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(total("K"), exists("msg:K") ? storedBytes("K") : -1);
  };

  ASSERT_TRUE(route(storeRequest({sized("K", 'a', 120), sized("K", 'b', 130)})).ok());
  exact("stored");
  ASSERT_TRUE(route(storeRequest({sized("K", 'a', 120), sized("K", 'c', 140)})).ok());
  exact("stored with a repeat");
  EXPECT_EQ(total("K"), 390);

  // A pull whose reply did not reach its client: its leases are released.
  const auto before = zset("msg:K");
  const auto pull = pullRequest({"K"});
  auto released = io_.run([&]() -> boost::asio::awaitable<vevuzezu::Status> {
    auto r = co_await router_->Route(pull);
    if (!r) co_return std::move(r).error();
    EXPECT_EQ(total("K"), 390);  // leased messages still count as stored
    co_await r->delivery.release();
    co_return vevuzezu::Status{};
  });
  ASSERT_TRUE(released.ok()) << released.error().what();
  EXPECT_EQ(zset("msg:K"), before);
  exact("released");

  EXPECT_EQ(routeOk(pull).chat_size(), 2);
  exact("a portion pulled");

  // Expired at the pull: an old message under a key that holds a total.
  redis().command({"ZADD", "msg:K", std::to_string(nowSeconds() - 1000),
                   sized("K", 'o', 150).SerializeAsString()});
  redis().command({"INCRBY", keysMatching("msgsz:*").at(0), "150"});
  EXPECT_EQ(routeOk(pull).chat_size(), 1);
  exact("expired at the pull, the rest pulled");
  EXPECT_TRUE(keysMatching("msgsz:*").empty());

  // Stored before the totals existed: no total until the next store sums the mailbox.
  redis().command({"ZADD", "msg:K", std::to_string(nowSeconds()),
                   sized("K", 'p', 200).SerializeAsString(), std::to_string(nowSeconds()),
                   sized("K", 'q', 210).SerializeAsString()});
  EXPECT_EQ(total("K"), -1);
  ASSERT_TRUE(route(storeRequest({sized("K", 'r', 220)})).ok());
  EXPECT_EQ(total("K"), 630);

  // Expired by the sweep.
  redis().command({"ZADD", "msg:K", std::to_string(nowSeconds() - 1000),
                   sized("K", 's', 160).SerializeAsString()});
  redis().command({"INCRBY", keysMatching("msgsz:*").at(0), "160"});
  vevuzezu::server::MessageSweeper sweeper(io_.executor(), router_->Client(),
                                           {.messageTtl = 100, .pause = 1ms, .rest = 1h});
  sweeper.start();
  ASSERT_TRUE(waitUntil([&] { return zset("msg:K").size() == 3; }));
  sweeper.stop();
  ASSERT_TRUE(waitUntil([&] { return sweeper.done(); }));
  exact("swept");
  EXPECT_EQ(total("K"), 630);
}

// A receipt request lives as long as its message may wait (the message time to live) or,
// without one, the receipt retention; receipts older than the retention are dropped when
// the next is written, and the requester's key expires a retention after its newest.
TEST_F(BoundsTest, ReceiptRequestsAndReceiptsExpire) {
  struct Case {
    const char* name;
    std::int64_t messageTtl;
    std::int64_t requestTtl;  // seconds the receipt request is expected to live
  };
  constexpr std::int64_t kRetention = 5000;
  for (const Case& c :
       {Case{"message time to live", 300, 300}, Case{"no message time to live", 0, kRetention}}) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    auto options = roomyOptions();
    options.pull.messageTtl = c.messageTtl;
    options.bounds.receiptRetention = kRetention;
    router_ = createRouter(kDefaultCap, options);
    ASSERT_NE(router_, nullptr);

    // An old receipt, and one within the retention.
    const auto now = nowSeconds();
    redis().command({"ZADD", "dvy:S", std::to_string(now - kRetention - 10), "old",
                     std::to_string(now - kRetention + 100), "recent"});
    ASSERT_TRUE(route(storeRequest({userMessage("K", "p", "U")}, "S")).ok());
    EXPECT_GT(pttl("dvyrq:U"), (c.requestTtl - 5) * 1000);
    EXPECT_LE(pttl("dvyrq:U"), c.requestTtl * 1000);

    EXPECT_EQ(routeOk(pullRequest({"K"})).chat_size(), 1);
    const auto receipts = zset("dvy:S");
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].first, "recent");
    EXPECT_EQ(receipts[1].first, "U");
    EXPECT_GT(pttl("dvy:S"), (kRetention - 5) * 1000);
    EXPECT_LE(pttl("dvy:S"), kRetention * 1000);
  }
}

// A store out of memory (maxmemory reached, policy noeviction): the shared server, filled
// with junk and its limit set below what it holds; the limit is given back after.
class FullStoreTest : public BoundsTest {
 protected:
  void TearDown() override {
    redis().command({"CONFIG", "SET", "maxmemory", "0"});
    BoundsTest::TearDown();
  }

  static std::int64_t usedMemory() { return kestotest::usedMemory(redis()); }
};

// Every request used to fail on a full store: its first command, a statistics increment,
// was refused for memory, so even owners could not pull what would free it.
TEST_F(FullStoreTest, StoresAreRefusedWholeWhilePullsStillWorkAndFreeMemory) {
  // The owner's mailbox, with a receipt requested: its delivery writes to the store too.
  std::vector<PackedUserMessage> mine = {sized("K", 'a', 1 << 20), sized("K", 'b', 1 << 20)};
  mine[0].set_server_delivery_uuid("U");
  ASSERT_TRUE(route(storeRequest(mine, "S")).ok());
  makeFull(redis(), 4 << 20, 512 << 10);
  const auto before = zset("msg:K");
  const auto totalBefore = counter("total");

  for (const char* key : {"K", "other"}) {
    SCOPED_TRACE(key);
    auto r = route(storeRequest({sized(key, 'x', 100), sized("third", 'y', 100)}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::full) << r.error().what();
    EXPECT_EQ(zset("msg:K"), before);
    EXPECT_FALSE(exists("msg:other"));
    EXPECT_FALSE(exists("msg:third"));
  }
  // Counters the store refused are not counted, and fail nothing.
  EXPECT_EQ(counter("total"), totalBefore);

  const auto used = usedMemory();
  auto pulled = routeOk(pullRequest({"K"}));
  ASSERT_EQ(pulled.chat_size(), 2);
  EXPECT_FALSE(exists("msg:K"));
  EXPECT_EQ(zset("dvy:S").size(), 1u);
  EXPECT_FALSE(exists("dvyrq:U"));
  // Two megabytes of messages left the store (the buffers that carried them shrink a
  // little later).
  EXPECT_TRUE(waitUntil([&] { return usedMemory() < used - (1 << 20); }));

  // The room the pull freed takes a store again, once the buffers that carried the
  // messages are gone too.
  EXPECT_TRUE(waitUntil([&] { return route(storeRequest({sized("other", 'x', 100)})).ok(); }));
  EXPECT_EQ(zset("msg:other").size(), 1u);
}

}  // namespace
}  // namespace kestotest
