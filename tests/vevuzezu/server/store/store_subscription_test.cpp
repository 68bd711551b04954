// Subscriptions against a real redis-server: order, the queue bound, time-outs,
// cancellation, and that every way out closes the connection on the store's side.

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
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
using kestotest::IoThreads;
using kestotest::runUntil;
using Received = Result<std::optional<PubSubMessage>>;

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

class SubscriptionTest : public kestotest::RedisTest {
 protected:
  std::unique_ptr<StoreClient> makeClient(StoreOptions o = {}) {
    return makeClientOn(io_.executor(), std::move(o));
  }
  std::unique_ptr<StoreClient> makeClientOn(asio::any_io_executor ex, StoreOptions o = {}) {
    if (o.address.empty()) o.address = redis().address();
    auto c = StoreClient::create(std::move(ex), std::move(o));
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }
  Result<Subscription> subscribe(StoreClient& c, std::vector<std::string> channels) {
    return io_.run([&] { return c.subscribe(channels); });
  }
  Received receive(Subscription& s, std::chrono::milliseconds timeout) {
    return io_.run([&] { return s.receive(timeout); });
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
  // Nothing under way between the store and its clients: every byte sent on a connection
  // to it is acknowledged and read.
  bool connectionsDrained() {
    for (const auto& s : kestotest::tcpSocketsOn(redis().port())) {
      if (s.established && (s.unread > 0 || s.unsent > 0)) return false;
    }
    return true;
  }
  IoThreads io_{4};
};

TEST_F(SubscriptionTest, MessagesArriveInOrderFromEveryChannel) {
  auto client = makeClient();
  auto sub = subscribe(*client, {"msgch:a", "msgch:b"});
  ASSERT_TRUE(sub) << sub.error().what();
  std::vector<PubSubMessage> sent;
  for (int i = 0; i < 50; ++i) {
    PubSubMessage m{i % 2 ? "msgch:b" : "msgch:a", "payload " + std::to_string(i)};
    auto r = io_.run([&] { return client->command({"PUBLISH", m.channel, m.payload}); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Reply::integer(1));
    sent.push_back(m);
  }
  for (const auto& expected : sent) {
    auto got = receive(*sub, 5000ms);
    ASSERT_TRUE(got) << got.error().what();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, expected);
  }
  auto none = receive(*sub, 100ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(SubscriptionTest, RepeatedChannelIsConfirmedPerEntryAndDeliveredOnce) {
  auto client = makeClient();
  auto sub = subscribe(*client, {"msgch:k", "msgch:k", "msgch:other"});
  ASSERT_TRUE(sub) << sub.error().what();
  EXPECT_EQ(subscribers("msgch:k"), 1);
  redis().command({"PUBLISH", "msgch:k", "!"});
  redis().command({"PUBLISH", "msgch:other", "?"});
  auto first = receive(*sub, 5000ms);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, (PubSubMessage{"msgch:k", "!"}));
  auto second = receive(*sub, 5000ms);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, (PubSubMessage{"msgch:other", "?"}));
}

// The queue holds at most its capacity; beyond that the reader stops reading, the
// store buffers the rest, and the receiver still gets every message, in order.
TEST_F(SubscriptionTest, FullQueueHoldsBackWithoutLosingMessages) {
  StoreOptions o;
  o.subscriptionQueue = 100;
  auto client = makeClient(o);
  auto sub = subscribe(*client, {"flood"});
  ASSERT_TRUE(sub) << sub.error().what();
  // 24 MiB: far more than the queue and the kernel's socket buffers hold, below the
  // store's hard limit for subscribers (32 MiB).
  constexpr int kMessages = 384;
  const std::string filler(64 * 1024, 'f');
  for (int i = 0; i < kMessages; ++i) {
    redis().command({"PUBLISH", "flood", std::to_string(i) + ":" + filler});
  }
  // The store holds what we did not read in the subscriber's output buffer.
  auto lines = subscriberLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(field(lines[0], "omem"), 0) << lines[0];
  for (int i = 0; i < kMessages; ++i) {
    auto got = receive(*sub, 5000ms);
    ASSERT_TRUE(got) << got.error().what();
    ASSERT_TRUE(got->has_value()) << "message " << i << " missing";
    EXPECT_EQ((*got)->payload, std::to_string(i) + ":" + filler);
  }
}

TEST_F(SubscriptionTest, ReceiveTimesOutWithNothing) {
  auto client = makeClient();
  auto sub = subscribe(*client, {"quiet"});
  ASSERT_TRUE(sub);
  auto r = receive(*sub, 200ms);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_FALSE(r->has_value());
  // A message after a time-out still arrives.
  redis().command({"PUBLISH", "quiet", "late"});
  auto late = receive(*sub, 5000ms);
  ASSERT_TRUE(late && late->has_value());
  EXPECT_EQ((*late)->payload, "late");
}

// The client of a long poll goes away: the wait ends with an error at once, and closing
// the subscription removes it from the store.
TEST_F(SubscriptionTest, CancellationEndsTheWaitAndClosingRemovesTheSubscriber) {
  asio::io_context io;  // run by this thread alone
  auto client = makeClientOn(io.get_executor());
  auto sub = runOn(io, [&] { return client->subscribe({"msgch:gone"}); });
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(*sub) << sub->error().what();
  ASSERT_EQ(subscribers("msgch:gone"), 1);

  asio::cancellation_signal signal;
  std::optional<Received> r;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r.emplace(co_await (*sub)->receive(60s)); },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Nothing is published: with nothing left to run, the receive sleeps in its wait.
  runReady(io);
  ASSERT_FALSE(r.has_value());
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(io, [&] { return r.has_value(); })) << "cancellation did not end the wait";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(contains(r->error().what(), "cancelled")) << r->error().what();

  (*sub)->close();
  EXPECT_TRUE(runUntil(io, [&] { return subscribers("msgch:gone") == 0; }));
  auto after = runOn(io, [&] { return (*sub)->receive(100ms); });
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(*after);
}

TEST_F(SubscriptionTest, EveryWayOutClosesTheConnection) {
  auto client = makeClient();
  {
    auto sub = subscribe(*client, {"scoped"});
    ASSERT_TRUE(sub);
    EXPECT_EQ(subscribedClients(), 1);
  }  // destroyed without close()
  EXPECT_TRUE(kestotest::waitUntil([&] { return subscribedClients() == 0; }));
  {
    auto sub = subscribe(*client, {"moved"});
    ASSERT_TRUE(sub);
    Subscription other = std::move(*sub);
    other = Subscription();  // moving an empty one in closes the old
    EXPECT_TRUE(kestotest::waitUntil([&] { return subscribedClients() == 0; }));
  }
}

TEST_F(SubscriptionTest, ConfirmationWaitIsBoundedAndCancellable) {
  StoreOptions o;
  o.commandTimeout = 300ms;
  auto client = makeClient(o);
  redis().pause();  // accepts connections, confirms nothing
  auto timedOut = subscribe(*client, {"never"});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(contains(timedOut.error().what(), "timed out")) << timedOut.error().what();

  StoreOptions slow;
  slow.commandTimeout = 60s;
  auto patient = makeClient(slow);
  const auto unreadBefore = clientsUnreadByTheStore();
  auto strand = asio::make_strand(io_.ioc());
  asio::cancellation_signal signal;
  std::promise<Result<Subscription>> done;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::optional<Result<Subscription>>> {
        std::vector<std::string> channels{"never"};
        co_return co_await patient->subscribe(channels);
      },
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr, std::optional<Result<Subscription>> r) {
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
  EXPECT_TRUE(contains(r.error().what(), "cancelled")) << r.error().what();
  EXPECT_TRUE(kestotest::waitUntil([&] { return subscribedClients() == 0; }));
}

TEST_F(SubscriptionTest, LostConnectionHandsOutQueuedMessagesThenFails) {
  asio::io_context io;  // run by this thread alone
  auto client = makeClientOn(io.get_executor());
  auto sub = runOn(io, [&] { return client->subscribe({"c"}); });
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(*sub) << sub->error().what();
  redis().command({"PUBLISH", "c", "one"});
  redis().command({"PUBLISH", "c", "two"});
  // The reader has queued both once the store holds nothing more for the subscriber, the
  // subscriber's socket has handed it every byte, and nothing is left to run.
  ASSERT_TRUE(runUntil(io, [&] {
    const auto lines = subscriberLines();
    return lines.size() == 1 && field(lines[0], "obl") == 0 && field(lines[0], "oll") == 0 &&
           connectionsDrained();
  }));
  runReady(io);
  redis().stop();
  for (const char* expected : {"one", "two"}) {
    auto got = runOn(io, [&] { return (*sub)->receive(5000ms); });
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->error().what();
    ASSERT_TRUE((*got)->has_value());
    EXPECT_EQ((**got)->payload, expected);
  }
  auto lost = runOn(io, [&] { return (*sub)->receive(5000ms); });
  ASSERT_TRUE(lost.has_value());
  ASSERT_FALSE(*lost);
  EXPECT_TRUE(contains(lost->error().what(), "subscription connection to redis lost"))
      << lost->error().what();
  redis().start();
}

TEST_F(SubscriptionTest, BadSubscriptionsAreErrors) {
  auto client = makeClient();
  auto empty = subscribe(*client, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(contains(empty.error().what(), "at least one channel"));
  redis().stop();
  auto down = subscribe(*client, {"x"});
  redis().start();
  ASSERT_FALSE(down);
  EXPECT_TRUE(contains(down.error().what(), "cannot connect to redis at")) << down.error().what();
}

}  // namespace
}  // namespace vevuzezu::server
