// Subscriptions against a real redis-server: order, the queue bound, time-outs,
// cancellation, and that every way out closes the connection on the store's side.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_server.hpp"
#include "tests/vevuzezu/server/store/io_threads.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestotest::IoThreads;
using Received = Result<std::optional<PubSubMessage>>;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class SubscriptionTest : public kestotest::RedisTest {
 protected:
  std::unique_ptr<StoreClient> makeClient(StoreOptions o = {}) {
    if (o.address.empty()) o.address = redis().address();
    auto c = StoreClient::create(io_.executor(), std::move(o));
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
    auto r = redis().command({"PUBSUB", "NUMSUB", channel});
    return r.isArray() && r.elements().size() == 2 ? r.elements()[1].integer() : -1;
  }
  // The CLIENT LIST lines of connections that hold a subscription.
  std::vector<std::string> subscriberLines() {
    std::istringstream list(redis().command({"CLIENT", "LIST"}).str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(list, line);) {
      if (line.find(" sub=") != std::string::npos && line.find(" sub=0 ") == std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  int subscribedClients() { return static_cast<int>(subscriberLines().size()); }
  // A numeric field ("omem=123") of a CLIENT LIST line; -1 when missing.
  static long long field(const std::string& line, const std::string& name) {
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + name.size() + 2));
  }
  // The store notices a closed socket on its next event loop turn; give it a moment.
  template <typename F>
  bool eventually(F done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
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
  auto client = makeClient();
  auto sub = subscribe(*client, {"msgch:gone"});
  ASSERT_TRUE(sub);
  ASSERT_EQ(subscribers("msgch:gone"), 1);

  auto strand = asio::make_strand(io_.ioc());
  asio::cancellation_signal signal;
  std::promise<Received> done;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::optional<Received>> { co_return co_await sub->receive(60s); },
      asio::bind_cancellation_slot(
          signal.slot(),
          [&](std::exception_ptr, std::optional<Received> r) { done.set_value(std::move(*r)); }));
  std::this_thread::sleep_for(100ms);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "cancellation did not end the wait";
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().what(), "cancelled")) << r.error().what();

  sub->close();
  EXPECT_TRUE(eventually([&] { return subscribers("msgch:gone") == 0; }));
  auto after = receive(*sub, 100ms);
  EXPECT_FALSE(after);
}

TEST_F(SubscriptionTest, EveryWayOutClosesTheConnection) {
  auto client = makeClient();
  {
    auto sub = subscribe(*client, {"scoped"});
    ASSERT_TRUE(sub);
    EXPECT_EQ(subscribedClients(), 1);
  }  // destroyed without close()
  EXPECT_TRUE(eventually([&] { return subscribedClients() == 0; }));
  {
    auto sub = subscribe(*client, {"moved"});
    ASSERT_TRUE(sub);
    Subscription other = std::move(*sub);
    other = Subscription();  // moving an empty one in closes the old
    EXPECT_TRUE(eventually([&] { return subscribedClients() == 0; }));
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
  std::this_thread::sleep_for(100ms);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto fut = done.get_future();
  auto ready = fut.wait_for(10s);
  redis().resume();
  ASSERT_EQ(ready, std::future_status::ready) << "cancellation did not end the wait";
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().what(), "cancelled")) << r.error().what();
  EXPECT_TRUE(eventually([&] { return subscribedClients() == 0; }));
}

TEST_F(SubscriptionTest, LostConnectionHandsOutQueuedMessagesThenFails) {
  auto client = makeClient();
  auto sub = subscribe(*client, {"c"});
  ASSERT_TRUE(sub);
  redis().command({"PUBLISH", "c", "one"});
  redis().command({"PUBLISH", "c", "two"});
  std::this_thread::sleep_for(100ms);  // let the reader queue both
  redis().stop();
  for (const char* expected : {"one", "two"}) {
    auto got = receive(*sub, 5000ms);
    ASSERT_TRUE(got) << got.error().what();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->payload, expected);
  }
  auto lost = receive(*sub, 5000ms);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(contains(lost.error().what(), "subscription connection to redis lost"))
      << lost.error().what();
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
