// The pooled store client against a real redis-server: reply kinds, binary safety,
// pipelining under concurrency, time-outs, connection loss and the store restarting.

#include "vevuzezu/server/store/store_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.hpp"
#include "tests/support/io_threads.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/tcp_sockets.hpp"
#include "tests/support/wait.hpp"

namespace vevuzezu::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using kestotest::IoThreads;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class StoreClientTest : public kestotest::RedisTest {
 protected:
  std::unique_ptr<StoreClient> createClient(StoreOptions o = {}) {
    if (o.address.empty()) o.address = redis().address();
    auto c = StoreClient::create(io_.executor(), std::move(o));
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }
  Result<Reply> cmd(StoreClient& c, std::vector<std::string> args) {
    return io_.run([&] { return c.command(args); });
  }

  IoThreads io_{4};
};

TEST_F(StoreClientTest, RepliesKeepTheirKind) {
  auto client = createClient();
  redis().command({"SET", "empty", ""});
  redis().command({"SET", "n", "41"});
  redis().command({"ZADD", "z", "7", "m"});
  redis().command({"SADD", "s", "only"});
  struct Case {
    std::vector<std::string> args;
    Reply expected;
  };
  const std::vector<Case> cases = {
      {{"GET", "missing"}, Reply::nil()},
      {{"GET", "empty"}, Reply::bulk("")},
      {{"INCR", "n"}, Reply::integer(42)},
      {{"SET", "k", "v"}, Reply::status("OK")},
      {{"ZCOUNT", "z", "-inf", "+inf"}, Reply::integer(1)},
      {{"ZPOPMIN", "missing", "0"}, Reply::array({})},
      {{"ZPOPMIN", "z", "1"}, Reply::array({Reply::bulk("m"), Reply::bulk("7")})},
      {{"SPOP", "s"}, Reply::bulk("only")},
      {{"SPOP", "s"}, Reply::nil()},
      {{"DEL", "missing"}, Reply::integer(0)},
      {{"PUBLISH", "nobody", "!"}, Reply::integer(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = cmd(*client, c.args);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(StoreClientTest, ErrorRepliesBecomeErrorsWithTheStoreText) {
  auto client = createClient();
  redis().command({"SET", "str", "x"});
  auto wrongType = cmd(*client, {"ZADD", "str", "1", "m"});
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().code(), ErrorCode::unavailable) << wrongType.error().what();
  EXPECT_TRUE(contains(wrongType.error().what(), "WRONGTYPE")) << wrongType.error().what();
  auto unknown = cmd(*client, {"NOSUCHCOMMAND"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), ErrorCode::unavailable) << unknown.error().what();
  EXPECT_TRUE(contains(unknown.error().what(), "ERR unknown command")) << unknown.error().what();
  // The connection stays usable after error replies.
  auto ok = cmd(*client, {"GET", "str"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Reply::bulk("x"));
  EXPECT_FALSE(cmd(*client, {}));
}

TEST_F(StoreClientTest, KeysAndValuesAreBinarySafe) {
  auto client = createClient();
  const std::string key = "msg:\0\xff\r\n"s;
  std::string value;
  for (int i = 0; i < 256; ++i) value.push_back(static_cast<char>(i));
  value += "\r\n$-1\r\n*3\r\n"s;
  ASSERT_TRUE(cmd(*client, {"SET", key, value}));
  auto got = cmd(*client, {"GET", key});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Reply::bulk(value));
  // Cross-check with an independent client that the bytes are stored as sent.
  EXPECT_EQ(redis().command({"GET", key}), Reply::bulk(value));
}

// Many coroutines on several threads share the pool; each must get its own reply even
// when all of them are pipelined on a single connection.
TEST_F(StoreClientTest, ConcurrentCommandsGetTheirOwnReplies) {
  for (std::size_t poolSize : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE("pool size " + std::to_string(poolSize));
    redis().flushAll();
    StoreOptions o;
    o.poolSize = poolSize;
    auto client = createClient(o);
    constexpr int kWorkers = 64;
    constexpr int kRounds = 25;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    for (int w = 0; w < kWorkers; ++w) {
      asio::co_spawn(
          io_.ioc(),
          [&, w]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              const std::string key = "k" + std::to_string(w);
              const std::string value = std::to_string(w) + ":" + std::to_string(i);
              auto set = co_await client->command("SET", key, value);
              auto incr = co_await client->command("INCR", "counter");
              auto get = co_await client->command("GET", key);
              if (!set || !incr || !get) {
                ++failures;
              } else if (*get != Reply::bulk(value) || !incr->isInteger()) {
                ++mismatches;
              }
            }
            ++finished;
          },
          asio::detached);
    }
    kestotest::waitUntil([&] { return finished == kWorkers; }, 60s, 5ms);
    ASSERT_EQ(finished, kWorkers);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(redis().command({"GET", "counter"}), Reply::bulk(std::to_string(kWorkers * kRounds)));
  }
}

// A command is written at once when nothing waits before it on its connection; one larger
// than the socket takes at once (16 MiB) must still go out whole, and the commands sent
// behind it while its rest is under way must neither overtake it nor be cut into it.
TEST_F(StoreClientTest, CommandLargerThanTheSocketTakesGoesOutWholeAndInOrder) {
  StoreOptions o;
  o.poolSize = 1;
  auto client = createClient(o);
  const std::string big(std::size_t{16} << 20, 'b');
  constexpr int kWorkers = 8;
  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  asio::co_spawn(
      io_.ioc(),
      [&]() -> asio::awaitable<void> {
        auto set = co_await client->command("SET", "big", big);
        auto len = co_await client->command("STRLEN", "big");
        if (!set || !len || *len != Reply::integer(static_cast<std::int64_t>(big.size()))) {
          ++failures;
        }
        ++finished;
      },
      asio::detached);
  for (int w = 0; w < kWorkers; ++w) {
    asio::co_spawn(
        io_.ioc(),
        [&, w]() -> asio::awaitable<void> {
          const std::string key = "small" + std::to_string(w);
          auto set = co_await client->command("SET", key, key);
          auto get = co_await client->command("GET", key);
          if (!set || !get || *get != Reply::bulk(key)) ++failures;
          ++finished;
        },
        asio::detached);
  }
  kestotest::waitUntil([&] { return finished == kWorkers + 1; }, 60s, 5ms);
  ASSERT_EQ(finished, kWorkers + 1);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(redis().command({"STRLEN", "big"}),
            Reply::integer(static_cast<std::int64_t>(big.size())));
  EXPECT_EQ(redis().command({"GETRANGE", "big", "-3", "-1"}), Reply::bulk("bbb"));
}

TEST_F(StoreClientTest, CommandTimesOutWhileTheStoreIsFrozenAndRecovers) {
  StoreOptions o;
  o.poolSize = 1;
  o.commandTimeout = 300ms;
  auto client = createClient(o);
  ASSERT_TRUE(cmd(*client, {"SET", "k", "before"}));
  redis().pause();
  auto r = cmd(*client, {"GET", "k"});
  redis().resume();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
  EXPECT_TRUE(contains(r.error().what(), "timed out")) << r.error().what();
  // The timed-out connection was dropped; the next command opens a new one and gets its
  // own reply, not the late one of the timed-out GET.
  auto set = cmd(*client, {"SET", "k", "after"});
  ASSERT_TRUE(set) << set.error().what();
  EXPECT_EQ(*set, Reply::status("OK"));
  auto get = cmd(*client, {"GET", "k"});
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, Reply::bulk("after"));
}

// A peer that accepts connections and never says a word: the handshake (AUTH) and plain
// commands must both end at their time-outs.
TEST_F(StoreClientTest, SilentPeerHitsConnectAndCommandTimeouts) {
  asio::ip::tcp::acceptor acceptor(io_.ioc(), {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> accepted;  // touched by the loop only
  std::promise<void> acceptLoopDone;
  asio::co_spawn(
      io_.ioc(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          accepted.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
        }
        acceptLoopDone.set_value();
      },
      asio::detached);
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  struct Case {
    const char* name;
    std::string password;
    const char* expected;
  };
  for (const Case& c : {Case{"handshake", "secret", "connecting to redis at"},
                        Case{"command", "", "redis command timed out"}}) {
    SCOPED_TRACE(c.name);
    StoreOptions o;
    o.address = address;
    o.password = c.password;
    o.connectTimeout = 200ms;
    o.commandTimeout = 200ms;
    auto client = createClient(o);
    auto r = cmd(*client, {"PING"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
    EXPECT_TRUE(contains(r.error().what(), c.expected)) << r.error().what();
    EXPECT_TRUE(contains(r.error().what(), "timed out")) << r.error().what();
    EXPECT_FALSE(contains(r.error().what(), "secret"));
  }
  // Stop the accept loop on its own thread and wait for it before the acceptor goes.
  asio::post(io_.ioc(), [&] {
    boost::system::error_code ec;
    acceptor.close(ec);
  });
  acceptLoopDone.get_future().wait();
}

TEST_F(StoreClientTest, StoreRestartFailsCommandsCleanlyThenRecovers) {
  auto client = createClient();
  // Open every pooled connection first, so that all of them see the store go away.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(cmd(*client, {"SET", "k", "v"}));

  redis().stop();
  for (int i = 0; i < 16; ++i) {
    auto r = cmd(*client, {"GET", "k"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
    EXPECT_TRUE(contains(r.error().what(), "redis")) << r.error().what();
  }

  redis().start();
  // Broken connections reopen on their next use: no command after the restart fails.
  for (int i = 0; i < 16; ++i) {
    auto r = cmd(*client, {"INCR", "after"});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, Reply::integer(i + 1));
  }
}

TEST_F(StoreClientTest, ConnectionLossFailsTheWaitingCommandAtOnce) {
  StoreOptions o;
  o.poolSize = 1;
  o.commandTimeout = 30s;  // far away: the error must come from the loss, not the timer
  auto client = createClient(o);
  ASSERT_TRUE(cmd(*client, {"PING"}));
  redis().pause();
  auto fut = io_.start([&] { return client->command("GET", "k"); });
  // The GET has reached the frozen store once the store's end of the connection holds
  // bytes it has not read.
  EXPECT_TRUE(kestotest::waitUntil([&] {
    for (const auto& s : kestotest::tcpSocketsOn(redis().port())) {
      if (s.established && s.localPort == redis().port() && s.unread > 0) return true;
    }
    return false;
  })) << "the GET did not reach the store";
  redis().kill();  // dies with the GET unread: nothing answers it
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
  EXPECT_TRUE(contains(r.error().what(), "connection to redis lost")) << r.error().what();
  redis().start();
  EXPECT_TRUE(cmd(*client, {"PING"}));
}

// A store of its own: the password it requires would lock the other tests out.
TEST_F(StoreClientTest, AuthenticatesAndSelectsTheDatabase) {
  kestotest::RedisServer locked({"--requirepass", "s3cret"});
  StoreOptions good;
  good.address = locked.address();
  good.password = "s3cret";
  good.db = 3;
  auto inDb3 = createClient(good);
  good.db = 0;
  auto inDb0 = createClient(good);
  StoreOptions bad;
  bad.address = locked.address();
  bad.password = "wrong";
  auto wrong = createClient(bad);
  StoreOptions without;
  without.address = locked.address();
  auto none = createClient(without);

  ASSERT_TRUE(cmd(*inDb3, {"SET", "where", "three"}));
  auto in3 = cmd(*inDb3, {"GET", "where"});
  auto in0 = cmd(*inDb0, {"GET", "where"});
  auto wrongPw = cmd(*wrong, {"GET", "where"});
  auto noPw = cmd(*none, {"GET", "where"});

  ASSERT_TRUE(in3);
  EXPECT_EQ(*in3, Reply::bulk("three"));
  ASSERT_TRUE(in0);
  EXPECT_EQ(*in0, Reply::nil());
  ASSERT_FALSE(wrongPw);
  EXPECT_EQ(wrongPw.error().code(), ErrorCode::unavailable) << wrongPw.error().what();
  EXPECT_TRUE(contains(wrongPw.error().what(), "redis authentication failed"))
      << wrongPw.error().what();
  EXPECT_FALSE(contains(wrongPw.error().what(), "wrong"));
  ASSERT_FALSE(noPw);
  EXPECT_EQ(noPw.error().code(), ErrorCode::unavailable) << noPw.error().what();
  EXPECT_TRUE(contains(noPw.error().what(), "NOAUTH")) << noPw.error().what();
}

TEST_F(StoreClientTest, OversizedReplyFailsAndTheNextCommandWorks) {
  StoreOptions o;
  o.poolSize = 1;
  o.limits.maxReplyBytes = 1024;
  auto client = createClient(o);
  redis().command({"SET", "big", std::string(4096, 'b')});
  auto big = cmd(*client, {"GET", "big"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), ErrorCode::unavailable) << big.error().what();
  EXPECT_TRUE(contains(big.error().what(), "exceeds the size limit")) << big.error().what();
  auto small = cmd(*client, {"STRLEN", "big"});
  ASSERT_TRUE(small) << small.error().what();
  EXPECT_EQ(*small, Reply::integer(4096));
}

TEST(StoreClientCreate, RejectsAMalformedAddressWithoutConnecting) {
  IoThreads io(1);
  StoreOptions o;
  o.address = "no-port-here";
  auto c = StoreClient::create(io.executor(), o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(contains(c.error().what(), "invalid redis address")) << c.error().what();
}

TEST(StoreClientCreate, StoreDownIsAnErrorNotAHang) {
  IoThreads io(1);
  const kestotest::ReservedPort nobody;  // held, never listened on
  StoreOptions o;
  o.address = "127.0.0.1:" + std::to_string(nobody.port());
  auto c = StoreClient::create(io.executor(), o);
  ASSERT_TRUE(c);
  auto r = io.run([&] { return (*c)->command({"PING"}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
  EXPECT_TRUE(contains(r.error().what(), "cannot connect to redis at")) << r.error().what();
}

}  // namespace
}  // namespace vevuzezu::server
