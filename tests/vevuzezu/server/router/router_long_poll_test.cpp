// The long poll: waiting on the pulled lookup keys' channels until a notification, the
// deadline or the client going away, with the subscription gone afterwards.

#include "tests/vevuzezu/server/router/router_fixture.hpp"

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
  // Until the long poll on `channel` has subscribed and re-checked (`lookups` passes in
  // all), then a little longer so that it reaches its wait.
  bool waitUntilWaiting(const std::string& channel, std::int64_t lookups) {
    if (!waitSubscribers(channel, 1)) return false;
    if (!runUntil([&] { return counter("messagelookups") == lookups; })) return false;
    const auto settle = Clock::now() + std::chrono::milliseconds(200);
    return runUntil([&] { return Clock::now() > settle; });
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
  ASSERT_TRUE(waitUntilWaiting("msgch:K", 2));
  const auto t0 = Clock::now();
  routeOk(storeRequest({userMessage("K", "news")}));
  auto r = finish(out);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->chat_size(), 1);
  EXPECT_EQ((*r)->chat(0).payload(), "news");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(counter("messagelookups"), 3);
  EXPECT_TRUE(waitSubscribers("msgch:K", 0));
}

TEST_F(LongPollTest, RepeatedLookupKeyIsConfirmedTwiceAndStillWakes) {
  auto out = start(pullRequest({"K", "K"}, 60));
  ASSERT_TRUE(waitSubscribers("msgch:K", 1));
  routeOk(storeRequest({userMessage("K", "once")}));
  auto r = finish(out);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->chat_size(), 1);
  EXPECT_EQ((*r)->chat(0).payload(), "once");
}

TEST_F(LongPollTest, NotificationWhoseMessageIsGoneAnswersEmptyAtOnce) {
  auto out = start(pullRequest({"K"}, 60));
  ASSERT_TRUE(waitUntilWaiting("msgch:K", 2));
  const auto t0 = Clock::now();
  redis().command({"PUBLISH", "msgch:K", "!"});  // as if another pull took the message
  auto r = finish(out);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->chat_size(), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(counter("messagelookups"), 3);
}

TEST_F(LongPollTest, ClientGoingAwayEndsTheWaitAndTheSubscription) {
  asio::cancellation_signal clientGone;
  auto out = start(pullRequest({"K"}, 600), clientGone.slot());
  ASSERT_TRUE(waitUntilWaiting("msgch:K", 2));
  clientGone.emit(asio::cancellation_type::terminal);
  auto r = finish(out);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(vevuzezu::server::isRequestCancelled(r.error())) << r.error().what();
  EXPECT_TRUE(waitSubscribers("msgch:K", 0));
  EXPECT_EQ(counter("messagelookups"), 2);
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
  ASSERT_TRUE(waitSubscribers("msgch:K", 1));
  routeOk(storeRequest({userMessage("K", "still works")}));
  auto r = finish(out);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->chat_size(), 1);
}

}  // namespace
}  // namespace kestotest
