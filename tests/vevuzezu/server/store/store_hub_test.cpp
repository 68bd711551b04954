// The subscriber hub on one server against a real redis-server: what wakes a membership,
// repeats, a burst of publishes, time-outs, cancellation, the bounded wait for the
// store's confirmations, and that every way out leaves the store's side clean.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/io_threads.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/tcp_sockets.hpp"
#include "tests/support/wait.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestotest::IoThreads;
using kestotest::runUntil;
using Woken = Result<std::optional<HubWake>>;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Some tests run their client on an io_context of their own that only the test's thread
// runs, handler by handler, so that they know where its coroutines are.

// Runs what is ready until nothing is: every coroutine on `io` then waits for a timer or
// for bytes that have not come.
void runReady(asio::io_context& io) {
  if (io.stopped()) io.restart();
  while (io.poll() > 0) {
  }
}

// Runs `make()` (an awaitable) on `io` to its end; nullopt on the bound of runUntil.
template <typename F>
auto runOn(asio::io_context& io, F make) {
  using T = typename decltype(make())::value_type;
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io, [out, make]() -> asio::awaitable<void> { out->emplace(co_await make()); },
      asio::detached);
  runUntil(io, [&] { return out->has_value(); });
  return std::move(*out);
}

class StoreHubTest : public kestotest::RedisTest {
 protected:
  std::unique_ptr<StoreClient> createClient(StoreOptions o = {}) {
    return createClientOn(io_.executor(), std::move(o));
  }
  std::unique_ptr<StoreClient> createClientOn(asio::any_io_executor ex, StoreOptions o = {}) {
    if (o.address.empty()) o.address = redis().address();
    o.hubConnections = 1;
    auto c = StoreClient::create(std::move(ex), std::move(o));
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }
  Result<HubMembership> join(StoreClient& c, std::vector<std::string> channels) {
    return io_.run([&] { return c.hub().join(channels); });
  }
  Woken next(HubMembership& m, std::chrono::milliseconds timeout) {
    return io_.run([&] { return m.next(Clock::now() + timeout); });
  }
  // The next wake-up is `why`, and nothing follows it.
  void expectOneWake(HubMembership& m, HubWake why) {
    auto woken = next(m, 5000ms);
    ASSERT_TRUE(woken) << woken.error().what();
    ASSERT_TRUE(woken->has_value());
    EXPECT_EQ(**woken, why);
    auto none = next(m, 100ms);
    ASSERT_TRUE(none) << none.error().what();
    EXPECT_FALSE(none->has_value());
  }
  std::int64_t subscribers(const std::string& channel) {
    return kestotest::StoreProbe(redis()).subscribers(channel);
  }
  // The CLIENT LIST lines of connections that hold a subscription.
  std::vector<std::string> subscriberLines() {
    return kestotest::StoreProbe(redis()).subscriberConnections();
  }
  int subscribedClients() { return static_cast<int>(subscriberLines().size()); }
  // A numeric field ("omem=123") of a CLIENT LIST line; -1 when missing.
  static long long field(const std::string& line, const std::string& name) {
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + name.size() + 2));
  }
  // The TCP ports of the clients whose connection holds bytes that the store has not read.
  std::set<int> clientsUnreadByTheStore() {
    std::set<int> ports;
    for (const auto& s : kestotest::tcpSocketsOn(redis().port())) {
      if (s.established && s.localPort == redis().port() && s.unread > 0) {
        ports.insert(s.remotePort);
      }
    }
    return ports;
  }
  IoThreads io_{1};  // the hub's memberships are awaited from one thread
};

TEST_F(StoreHubTest, APublishOnAnyJoinedChannelWakesTheMembership) {
  auto client = createClient();
  auto joined = join(*client, {"msgch:a", "msgch:b"});
  ASSERT_TRUE(joined) << joined.error().what();
  for (const char* channel : {"msgch:a", "msgch:b", "msgch:a"}) {
    SCOPED_TRACE(channel);
    auto r = io_.run([&] { return client->command("PUBLISH", channel, "!"); });
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, Reply::integer(1));
    auto woken = next(*joined, 5000ms);
    ASSERT_TRUE(woken) << woken.error().what();
    EXPECT_EQ(*woken, HubWake::notified);
  }
  redis().command({"PUBLISH", "msgch:other", "?"});
  auto none = next(*joined, 100ms);
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_FALSE(none->has_value());
}

TEST_F(StoreHubTest, RepeatedChannelIsJoinedOnceAndWakesOnce) {
  auto client = createClient();
  auto joined = join(*client, {"msgch:k", "msgch:k", "msgch:other"});
  ASSERT_TRUE(joined) << joined.error().what();
  EXPECT_EQ(subscribers("msgch:k"), 1);
  EXPECT_EQ(io_.run([&] { return client->hub().counts(); }),
            (std::pair<std::size_t, std::size_t>{2, 2}));
  redis().command({"PUBLISH", "msgch:k", "!"});
  expectOneWake(*joined, HubWake::notified);
}

// The hub keeps no messages: a burst published while nobody waits is read off the socket
// as it comes (the store buffers nothing for it) and is one wake-up, not a backlog.
TEST_F(StoreHubTest, BurstWhileNobodyWaitsIsReadAndKeptAsOneWake) {
  auto client = createClient();
  auto joined = join(*client, {"flood"});
  ASSERT_TRUE(joined) << joined.error().what();
  // 24 MiB: far more than the kernel's socket buffers hold, below the store's hard limit
  // for subscribers (32 MiB).
  constexpr int kMessages = 384;
  const std::string filler(64 * 1024, 'f');
  for (int i = 0; i < kMessages; ++i) {
    redis().command({"PUBLISH", "flood", std::to_string(i) + ":" + filler});
  }
  EXPECT_TRUE(kestotest::waitUntil([&] {
    const auto lines = subscriberLines();
    return lines.size() == 1 && field(lines[0], "omem") == 0;
  })) << "the hub does not read its connection";
  auto woken = next(*joined, 5000ms);
  ASSERT_TRUE(woken && woken->has_value());
  EXPECT_EQ(**woken, HubWake::notified);
  // What the hub was still parsing when it was asked may wake it once more; then nothing.
  bool quiet = false;
  for (int i = 0; i < 50 && !quiet; ++i) {
    auto more = next(*joined, 100ms);
    ASSERT_TRUE(more) << more.error().what();
    quiet = !more->has_value();
  }
  EXPECT_TRUE(quiet) << "the burst left a backlog of wake-ups";
}

TEST_F(StoreHubTest, WaitTimesOutWithNothingAndALaterPublishStillWakes) {
  auto client = createClient();
  auto joined = join(*client, {"quiet"});
  ASSERT_TRUE(joined) << joined.error().what();
  auto r = next(*joined, 200ms);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_FALSE(r->has_value());
  redis().command({"PUBLISH", "quiet", "late"});
  expectOneWake(*joined, HubWake::notified);
}

// The client of a long poll goes away: the wait ends with an error at once, and leaving
// the channel unsubscribes it in the store.
TEST_F(StoreHubTest, CancellationEndsTheWaitAndLeavingUnsubscribes) {
  asio::io_context io;  // run by this thread alone
  auto client = createClientOn(io.get_executor());
  auto joined = runOn(io, [&] { return client->hub().join({"msgch:gone"}); });
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(*joined) << joined->error().what();
  ASSERT_EQ(subscribers("msgch:gone"), 1);

  asio::cancellation_signal signal;
  std::optional<Woken> r;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { r.emplace(co_await (*joined)->next(Clock::now() + 60s)); },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Nothing is published: with nothing left to run, the wait sleeps.
  runReady(io);
  ASSERT_FALSE(r.has_value());
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(io, [&] { return r.has_value(); })) << "cancellation did not end the wait";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().code(), ErrorCode::cancelled) << r->error().what();

  joined.reset();  // the membership leaves
  EXPECT_TRUE(runUntil(io, [&] { return subscribers("msgch:gone") == 0; }));
}

// Closing the hub (the store client) wakes its memberships with stopping, wakes later
// joins so at once, and closes its connection on the store's side.
TEST_F(StoreHubTest, ClosingWakesEveryoneAndClosesTheConnection) {
  auto client = createClient();
  auto joined = join(*client, {"scoped"});
  ASSERT_TRUE(joined) << joined.error().what();
  EXPECT_EQ(subscribedClients(), 1);
  client->close();
  auto woken = next(*joined, 5000ms);
  ASSERT_TRUE(woken && woken->has_value());
  EXPECT_EQ(**woken, HubWake::stopping);
  EXPECT_TRUE(kestotest::waitUntil([&] { return subscribedClients() == 0; }));
  auto late = join(*client, {"after"});
  ASSERT_TRUE(late) << late.error().what();
  auto stopped = next(*late, 5000ms);
  ASSERT_TRUE(stopped && stopped->has_value());
  EXPECT_EQ(**stopped, HubWake::stopping);
}

TEST_F(StoreHubTest, ConfirmationWaitIsBoundedAndCancellable) {
  StoreOptions o;
  o.commandTimeout = 300ms;
  auto client = createClient(o);
  redis().pause();  // accepts connections, confirms nothing
  auto timedOut = join(*client, {"never"});
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().code(), ErrorCode::unavailable);
  EXPECT_TRUE(contains(timedOut.error().what(), "timed out")) << timedOut.error().what();

  StoreOptions slow;
  slow.commandTimeout = 60s;
  auto patient = createClient(slow);
  const auto unreadBefore = clientsUnreadByTheStore();
  auto strand = asio::make_strand(io_.ioc());
  asio::cancellation_signal signal;
  std::promise<Result<HubMembership>> done;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::optional<Result<HubMembership>>> {
        std::vector<std::string> channels{"never"};
        co_return co_await patient->hub().join(channels);
      },
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr, std::optional<Result<HubMembership>> r) {
                                     done.set_value(std::move(*r));
                                   }));
  // The SUBSCRIBE has reached the frozen store: a connection that was not there before
  // holds bytes the store has not read. The confirmations are awaited from here on.
  EXPECT_TRUE(kestotest::waitUntil([&] {
    for (int port : clientsUnreadByTheStore()) {
      if (!unreadBefore.contains(port)) return true;
    }
    return false;
  })) << "the SUBSCRIBE did not reach the store";
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto fut = done.get_future();
  auto ready = fut.wait_for(30s);
  redis().resume();
  ASSERT_EQ(ready, std::future_status::ready) << "cancellation did not end the wait";
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::cancelled) << r.error().what();
  // Nobody waits on the channel any more: once the store reads the hub's commands again,
  // it is left.
  EXPECT_TRUE(kestotest::waitUntil([&] { return subscribers("never") == 0; }));
}

TEST_F(StoreHubTest, BadJoinsAreErrors) {
  StoreOptions o;
  o.connectTimeout = 300ms;
  o.commandTimeout = 300ms;
  auto client = createClient(o);
  auto empty = join(*client, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(contains(empty.error().what(), "at least one channel"));
  redis().stop();
  auto down = join(*client, {"x"});
  redis().start();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code(), ErrorCode::unavailable) << down.error().what();
}

}  // namespace
}  // namespace vevuzezu::server
