// The long poll: waiting on the pulled lookup keys' channels until a notification, the
// deadline or the client going away, with the subscription gone afterwards.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tests/support/router_fixture.hpp"

namespace kestotest {
namespace {

using Clock = std::chrono::steady_clock;

class LongPollTest : public RouterTest {
 protected:
  std::shared_ptr<std::optional<RouteResult>> start(ToServerMessage msg,
                                                    asio::cancellation_slot slot = {}) {
    auto out = std::make_shared<std::optional<RouteResult>>();
    spawnRoute(std::move(msg), out, slot);
    return out;
  }
  // Until `n` long polls have subscribed, made their second pass and sleep: the io_context
  // runs on this thread alone, so each of them is then suspended in its wait, and learns
  // of what is stored from here on only through a notification.
  bool waitUntilAsleep(std::size_t n) {
    return runUntil([&] { return router_->sleepingLongPolls() == n; });
  }
  // As the HTTP layer routes: the coroutine lets a half-close (partial) in first.
  std::shared_ptr<std::optional<RouteResult>> startHalfCloseAware(ToServerMessage msg,
                                                                  asio::cancellation_slot slot) {
    auto out = std::make_shared<std::optional<RouteResult>>();
    asio::co_spawn(
        io_.ioc(),
        [this, msg = std::move(msg), out]() -> asio::awaitable<void> {
          co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation(),
                                                             asio::enable_terminal_cancellation());
          out->emplace(co_await router_->routeAndSettle(msg));
        },
        asio::bind_cancellation_slot(slot, asio::detached));
    return out;
  }
  RouteResult finish(const std::shared_ptr<std::optional<RouteResult>>& out) {
    if (!runUntil([&] { return out->has_value(); })) {
      return vevuzezu::Error("long poll did not finish");
    }
    return std::move(**out);
  }
};

TEST_F(LongPollTest, NothingArrivingAnswersEmptyAtTheDeadline) {
  const auto t0 = Clock::now();
  auto r = route(pullRequest({"K"}, 1));
  const auto waited = Clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->chat_size(), 0);
  EXPECT_FALSE((*r)->has_invitation());
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_EQ(counter("messagessubscription"), 1);
  EXPECT_EQ(counter("messagelookups"), 2);
  EXPECT_TRUE(waitSubscribers("msgch:K", 0));
}

TEST_F(LongPollTest, MessageStoredDuringTheWaitWakesIt) {
  auto out = start(pullRequest({"K0", "K"}, 60));
  ASSERT_TRUE(waitUntilAsleep(1));
  EXPECT_EQ(counter("messagelookups"), 2);
  routeOk(storeRequest({userMessage("K", "news")}));
  auto r = finish(out);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->chat_size(), 1);
  EXPECT_EQ((*r)->chat(0).payload(), "news");
  // The third pass found it: the wait ended on the notification, not at the deadline.
  EXPECT_EQ(counter("messagelookups"), 3);
  EXPECT_TRUE(waitSubscribers("msgch:K", 0));
}

TEST_F(LongPollTest, RepeatedLookupKeyIsConfirmedTwiceAndStillWakes) {
  auto out = start(pullRequest({"K", "K"}, 60));
  ASSERT_TRUE(waitUntilAsleep(1));
  EXPECT_EQ(store().subscribers("msgch:K"), 1);
  routeOk(storeRequest({userMessage("K", "once")}));
  auto r = finish(out);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->chat_size(), 1);
  EXPECT_EQ((*r)->chat(0).payload(), "once");
  EXPECT_EQ(counter("messagelookups"), 3);
}

TEST_F(LongPollTest, NotificationWhoseMessageIsGoneAnswersEmptyAtOnce) {
  auto out = start(pullRequest({"K"}, 60));
  ASSERT_TRUE(waitUntilAsleep(1));
  redis().command({"PUBLISH", "msgch:K", "!"});  // as if another pull took the message
  auto r = finish(out);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->chat_size(), 0);
  // A third pass, so the notification ended the wait (the deadline would end it without).
  EXPECT_EQ(counter("messagelookups"), 3);
}

TEST_F(LongPollTest, ClientGoingAwayEndsTheWaitAndTheSubscription) {
  asio::cancellation_signal clientGone;
  auto out = start(pullRequest({"K"}, 600), clientGone.slot());
  ASSERT_TRUE(waitUntilAsleep(1));
  clientGone.emit(asio::cancellation_type::terminal);
  auto r = finish(out);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(vevuzezu::server::isRequestCancelled(r.error())) << r.error().what();
  EXPECT_TRUE(waitSubscribers("msgch:K", 0));
  EXPECT_EQ(counter("messagelookups"), 2);
}

// A client that half-closed still reads: its wait ends with the empty answer, not an
// error, and the subscription is gone. A client that then resets is gone as before.
TEST_F(LongPollTest, HalfCloseEndsTheWaitWithItsEmptyAnswer) {
  for (const auto kind : {asio::cancellation_type::partial, asio::cancellation_type::terminal}) {
    const bool halfClosed = kind == asio::cancellation_type::partial;
    SCOPED_TRACE(halfClosed ? "half-closed" : "reset");
    asio::cancellation_signal client;
    auto out = startHalfCloseAware(pullRequest({"K"}, 600), client.slot());
    ASSERT_TRUE(waitUntilAsleep(1));
    client.emit(kind);
    auto r = finish(out);
    if (halfClosed) {
      ASSERT_TRUE(r.ok()) << r.error().what();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->chat_size(), 0);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(vevuzezu::server::isRequestCancelled(r.error())) << r.error().what();
    }
    EXPECT_TRUE(waitSubscribers("msgch:K", 0));
  }
}

// A cancellation that arrives while a store command runs is only recorded; the long poll
// must still notice it instead of waiting out its time-out.
TEST_F(LongPollTest, CancellationBeforeTheWaitIsNotMissed) {
  asio::cancellation_signal clientGone;
  auto out = start(pullRequest({"K"}, 600), clientGone.slot());
  clientGone.emit(asio::cancellation_type::terminal);  // before Route has run a step
  auto r = finish(out);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(vevuzezu::server::isRequestCancelled(r.error())) << r.error().what();
  EXPECT_TRUE(waitSubscribers("msgch:K", 0));
}

TEST_F(LongPollTest, FoundMessagesOrAnswerOrNoPullMeanNoWait) {
  routeOk(storeRequest({userMessage("M", "here")}));
  redis().command({"SET", "zqan:A", "\x40\x03"});  // step 3, an answer
  ToServerMessage noPull;
  noPull.set_timeout(30);
  struct Case {
    const char* name;
    ToServerMessage request;
    bool wantResponse;
  };
  const Case cases[] = {
      {"messages found", pullRequest({"M"}, 600), true},
      {"answer found", pullRequest({"A"}, 600), true},
      {"timeout without pull", noPull, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = route(c.request);
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(r->has_value(), c.wantResponse);
  }
  EXPECT_EQ(counter("messagessubscription"), 0);
}

TEST_F(LongPollTest, TimeoutBeyondTheClockIsCapped) {
  asio::cancellation_signal clientGone;
  auto out = start(pullRequest({"K"}, std::numeric_limits<std::int64_t>::max()), clientGone.slot());
  // A deadline that overflowed into the past would end the wait before it began.
  ASSERT_TRUE(waitUntilAsleep(1));
  routeOk(storeRequest({userMessage("K", "still works")}));
  auto r = finish(out);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->chat_size(), 1);
  EXPECT_EQ(counter("messagelookups"), 3);
}

TEST_F(LongPollTest, WaitersOnOneChannelShareItsSubscriptionUntilTheLastLeaves) {
  asio::cancellation_signal firstGone;
  auto first = start(pullRequest({"K"}, 600), firstGone.slot());
  auto second = start(pullRequest({"K"}, 600));
  ASSERT_TRUE(waitUntilAsleep(2));
  firstGone.emit(asio::cancellation_type::terminal);
  auto r1 = finish(first);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(vevuzezu::server::isRequestCancelled(r1.error())) << r1.error().what();
  // The other waiter still holds the channel, still sleeps, and is still woken.
  EXPECT_TRUE(waitSubscribers("msgch:K", 1));
  EXPECT_EQ(router_->sleepingLongPolls(), 1u);
  routeOk(storeRequest({userMessage("K", "for the one left")}));
  auto r2 = finish(second);
  ASSERT_TRUE(r2.ok()) << r2.error().what();
  ASSERT_TRUE(r2->has_value());
  ASSERT_EQ((*r2)->chat_size(), 1);
  EXPECT_EQ((*r2)->chat(0).payload(), "for the one left");
  EXPECT_TRUE(waitSubscribers("msgch:K", 0));
}

// Many waiting polls share the hub's few connections; a store that restarts under them
// loses their subscriptions, and the hub subscribes again: a message stored right after
// the restart still reaches its poll, announced or not.
TEST_F(LongPollTest, PollsShareFewConnectionsAndSurviveAStoreRestart) {
  constexpr int kPolls = 100;
  std::vector<std::shared_ptr<std::optional<RouteResult>>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(start(pullRequest({"K" + std::to_string(i)}, 600)));
  }
  ASSERT_TRUE(waitUntilAsleep(kPolls));
  EXPECT_LE(store().subscriberConnections().size(),
            vevuzezu::server::StoreOptions{}.hubConnections);

  redis().stop();
  redis().start();
  for (int i = 0; i < kPolls; ++i) {
    const std::string key = "K" + std::to_string(i);
    PackedUserMessage m = userMessage(key, "after the restart " + std::to_string(i));
    redis().command({"ZADD", "msg:" + key, "1700000000", m.SerializeAsString()});
    redis().command({"PUBLISH", "msgch:" + key, "!"});
  }
  for (int i = 0; i < kPolls; ++i) {
    SCOPED_TRACE(i);
    auto r = finish(polls[i]);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().what();
      continue;
    }
    ASSERT_TRUE(r->has_value());
    ASSERT_EQ((*r)->chat_size(), 1);
    EXPECT_EQ((*r)->chat(0).payload(), "after the restart " + std::to_string(i));
  }
  // Every channel is given up once its poll has answered.
  EXPECT_TRUE(runUntil([&] {
    return redis().command({"PUBSUB", "CHANNELS", "msgch:*"}).elements().empty();
  }));
}

TEST_F(LongPollTest, StoppingAnswersWaitingPollsEmptyAndLaterOnesAtOnce) {
  auto waiting = start(pullRequest({"K"}, 600));
  ASSERT_TRUE(waitUntilAsleep(1));
  router_->stopLongPolls();
  auto r = finish(waiting);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->chat_size(), 0);
  EXPECT_TRUE(waitSubscribers("msgch:K", 0));

  const auto lookupsBefore = counter("messagelookups");
  auto later = route(pullRequest({"K2"}, 600));
  ASSERT_TRUE(later.ok()) << later.error().what();
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ((*later)->chat_size(), 0);
  // Its first pass only: it answered without subscribing, a second pass or a wait.
  EXPECT_EQ(counter("messagelookups"), lookupsBefore + 1);
  // A message stored meanwhile is not taken by a poll that answers empty.
  routeOk(storeRequest({userMessage("K", "kept")}));
  EXPECT_EQ(zset("msg:K").size(), 1u);
}

TEST_F(LongPollTest, PollsBeyondTheLimitAnswerEmptyAtOnce) {
  vevuzezu::server::RouterOptions options;
  options.maxLongPolls = 2;
  router_ = createRouter(kDefaultCap, options);
  ASSERT_NE(router_, nullptr);
  auto a = start(pullRequest({"A"}, 600));
  auto b = start(pullRequest({"B"}, 600));
  ASSERT_TRUE(waitUntilAsleep(2));
  EXPECT_EQ(router_->waitingLongPolls(), 2u);

  auto over = route(pullRequest({"C"}, 600));
  ASSERT_TRUE(over.ok()) << over.error().what();
  ASSERT_TRUE(over->has_value());
  EXPECT_EQ((*over)->chat_size(), 0);
  EXPECT_EQ(store().subscribers("msgch:C"), 0);

  // The polls within the limit still wait, and are still woken.
  routeOk(storeRequest({userMessage("A", "for A")}));
  auto ra = finish(a);
  ASSERT_TRUE(ra.ok()) << ra.error().what();
  ASSERT_EQ((*ra)->chat_size(), 1);
  EXPECT_EQ(router_->waitingLongPolls(), 1u);
  routeOk(storeRequest({userMessage("B", "for B")}));
  EXPECT_TRUE(finish(b).ok());
}

}  // namespace
}  // namespace kestotest
