// Storing and pulling messages through Route: order, duplicates, several lookup keys,
// delivery receipts, invitation answers, and what a failed or replaced pull leaves in the
// store.

#include <algorithm>
#include <thread>

#include "tests/support/channel_listener.hpp"
#include "tests/support/router_fixture.hpp"

namespace kestotest {
namespace {

using vevuzezu::Invitation;

std::string bytesOf(const PackedUserMessage& m) { return m.SerializeAsString(); }

// The message as the store holds it: no server timestamp of this delivery.
PackedUserMessage withoutLastTimestamp(PackedUserMessage m) {
  m.mutable_server_timestamp()->RemoveLast();
  return m;
}

TEST_F(RouterTest, StoreAcknowledgesAndCountsOncePerRequest) {
  auto r = routeOk(storeRequest(
      {userMessage("K", "a"), userMessage("K", "b"), userMessage("L", "c")}, "S", "uuid-7"));
  EXPECT_EQ(r.uuid_ack(), "uuid-7");
  EXPECT_EQ(r.chat_size(), 0);
  EXPECT_EQ(counter("usermessages"), 1);
  EXPECT_EQ(counter("total"), 1);
  EXPECT_EQ(zset("msg:K").size(), 2u);
  EXPECT_EQ(zset("msg:L").size(), 1u);
}

TEST_F(RouterTest, PullReturnsMessagesInScoreThenByteOrderWithTheStorageSecond) {
  // Stored in one request: same second or not, the pull orders by (second, bytes).
  std::vector<PackedUserMessage> sent = {userMessage("K", "zzz"), userMessage("K", "aaa"),
                                         userMessage("K", "mmm")};
  sent[1].add_server_timestamp(5);  // an entry the client put there stays first
  routeOk(storeRequest(sent));
  auto r = routeOk(pullRequest({"K"}));
  ASSERT_EQ(r.chat_size(), 3);
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& m : r.chat()) {
    ASSERT_GE(m.server_timestamp_size(), 1);
    got.emplace_back(m.server_timestamp(m.server_timestamp_size() - 1),
                     bytesOf(withoutLastTimestamp(m)));
  }
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  const auto now = nowSeconds();
  for (const auto& [second, bytes] : got) EXPECT_NEAR(second, now, 5);
  auto aaa = std::find_if(r.chat().begin(), r.chat().end(),
                          [](const PackedUserMessage& m) { return m.payload() == "aaa"; });
  ASSERT_NE(aaa, r.chat().end());
  ASSERT_EQ(aaa->server_timestamp_size(), 2);
  EXPECT_EQ(aaa->server_timestamp(0), 5);
  EXPECT_EQ(counter("messagelookups"), 1);
}

TEST_F(RouterTest, SameSecondComesInByteOrderAndOlderSecondFirst) {
  // Seeded with fixed scores, so the seconds do not depend on the clock.
  auto b = userMessage("K", "bbb"), a = userMessage("K", "aaa"), old = userMessage("K", "zzz");
  redis().command({"ZADD", "msg:K", "1700000100", bytesOf(b)});
  redis().command({"ZADD", "msg:K", "1700000100", bytesOf(a)});
  redis().command({"ZADD", "msg:K", "1700000099", bytesOf(old)});
  auto r = routeOk(pullRequest({"K"}));
  ASSERT_EQ(r.chat_size(), 3);
  EXPECT_EQ(r.chat(0).payload(), "zzz");
  EXPECT_EQ(r.chat(1).payload(), "aaa");
  EXPECT_EQ(r.chat(2).payload(), "bbb");
  EXPECT_EQ(r.chat(0).server_timestamp(0), 1700000099);
  EXPECT_EQ(r.chat(2).server_timestamp(0), 1700000100);
}

TEST_F(RouterTest, MessagesOfDifferentSecondsComeOldestFirst) {
  routeOk(storeRequest({userMessage("K", "zzz-first")}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  routeOk(storeRequest({userMessage("K", "aaa-second")}));
  auto r = routeOk(pullRequest({"K"}));
  ASSERT_EQ(r.chat_size(), 2);
  EXPECT_EQ(r.chat(0).payload(), "zzz-first");
  EXPECT_EQ(r.chat(1).payload(), "aaa-second");
  EXPECT_LT(r.chat(0).server_timestamp(0), r.chat(1).server_timestamp(0));
}

TEST_F(RouterTest, IdenticalMessagesCollapseIntoOne) {
  routeOk(storeRequest({userMessage("K", "same")}));
  routeOk(storeRequest({userMessage("K", "same")}));
  auto r = routeOk(pullRequest({"K"}));
  ASSERT_EQ(r.chat_size(), 1);
  EXPECT_EQ(r.chat(0).server_timestamp_size(), 1);
}

TEST_F(RouterTest, PullOfSeveralKeysTakesEverythingOnce) {
  routeOk(storeRequest({userMessage("K1", "a"), userMessage("K1", "b"), userMessage("K2", "c")}));
  auto r = routeOk(pullRequest({"K1", "K2"}));
  ASSERT_EQ(r.chat_size(), 3);
  EXPECT_EQ(r.chat(0).destination(), "K1");
  EXPECT_EQ(r.chat(1).destination(), "K1");
  EXPECT_EQ(r.chat(2).destination(), "K2");
  EXPECT_FALSE(r.has_invitation());
  EXPECT_EQ(routeOk(pullRequest({"K1", "K2"})).chat_size(), 0);
  EXPECT_EQ(counter("messagelookups"), 2);
}

TEST_F(RouterTest, StoreAndPullInOneRequestAnswersWithThePull) {
  auto req = storeRequest({userMessage("K", "x")});
  req.add_pull_request()->set_lookup_key("K");
  auto r = routeOk(req);
  ASSERT_EQ(r.chat_size(), 1);
  EXPECT_EQ(r.chat(0).payload(), "x");
  EXPECT_EQ(r.uuid_ack(), "");
}

TEST_F(RouterTest, PullRecordsDeliveryReceiptsForTheRequester) {
  // Watch the receipt channel from the store's side.
  kestotest::ChannelListener listener(redis(), "dvych:U");

  routeOk(storeRequest(
      {userMessage("K", "one", "U"), userMessage("K", "two", "U"), userMessage("K", "plain")},
      "S"));
  EXPECT_EQ(redis().command({"SMEMBERS", "dvyrq:U"}).elements().size(), 1u);
  const auto before = nowSeconds();
  EXPECT_EQ(routeOk(pullRequest({"K"})).chat_size(), 3);

  auto receipts = zset("dvy:S");
  ASSERT_EQ(receipts.size(), 1u);  // one receipt for the two messages sharing U
  EXPECT_EQ(receipts[0].first, "U");
  EXPECT_NEAR(std::stoll(receipts[0].second), before, 5);
  EXPECT_EQ(redis().command({"EXISTS", "dvyrq:U"}).integer(), 0);
  EXPECT_EQ(redis().command({"KEYS", "dvy:*"}).elements().size(), 1u);

  const auto note = listener.next(std::chrono::seconds(10));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, "!");
}

Invitation storedAnswer(const std::string& payload) {
  Invitation a;
  a.set_step(3);
  a.set_payload(payload);
  a.set_uuid("inv-uuid");
  return a;
}

// An answer is read (not taken) for a key that holds no messages, and ends the pass; a
// key with messages hands over its messages and never its answer.
TEST_F(RouterTest, InvitationAnswerIsHandedOverOnlyForAKeyWithoutMessages) {
  const std::string answer = storedAnswer("the answer").SerializeAsString();
  Invitation corrupted;
  corrupted.set_payload("invitation answer corrupted");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;  // lookup key, stored bytes
    std::vector<std::string> keys;                             // pulled, in order
    std::optional<Invitation> wantAnswer;
    int wantChat;
    int pulls = 1;  // each pull must give the same
  };
  const Case cases[] = {
      {"answer only, read not taken, read again",
       {{"A", answer}},
       {"A"},
       storedAnswer("the answer"),
       0,
       2},
      {"answer first stops the pass", {{"A", answer}}, {"A", "M"}, storedAnswer("the answer"), 0},
      {"messages first, then answer", {{"A", answer}}, {"M", "A"}, storedAnswer("the answer"), 2},
      {"key with messages hands over no answer", {{"M", answer}}, {"M"}, std::nullopt, 2},
      {"corrupted answer is handed over as such",
       {{"A", std::string("\x0a\xff\xff", 3)}},
       {"A"},
       corrupted,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    for (const auto& [key, bytes] : c.answers) redis().command({"SET", "zqan:" + key, bytes});
    routeOk(storeRequest({userMessage("M", "m1"), userMessage("M", "m2")}));
    for (int i = 0; i < c.pulls; ++i) {
      auto r = routeOk(pullRequest(c.keys));
      ASSERT_EQ(r.has_invitation(), c.wantAnswer.has_value());
      if (c.wantAnswer) {
        EXPECT_EQ(r.invitation().SerializeAsString(), c.wantAnswer->SerializeAsString());
      }
      EXPECT_EQ(r.chat_size(), c.wantChat);
    }
    // What the pulls did not hand over stays stored.
    EXPECT_EQ(zset("msg:M").size(), static_cast<std::size_t>(2 - c.wantChat));
    for (const auto& [key, bytes] : c.answers) {
      EXPECT_EQ(redis().command({"GET", "zqan:" + key}).str(), bytes);
    }
  }
}

// A member that does not decode used to make the pass return an error with every
// message it had taken gone from the store.
TEST_F(RouterTest, UndecodableMemberFailsThePullAndEverythingGoesBack) {
  const std::string good1 = bytesOf(userMessage("K", "good1"));
  const std::string good2 = bytesOf(userMessage("K2", "good2"));
  const std::string bad("\xff\xff\xff", 3);
  redis().command({"ZADD", "msg:K", "1700000001", good1});
  redis().command({"ZADD", "msg:K", "1700000002", bad});
  redis().command({"ZADD", "msg:K2", "1700000003", good2});
  const auto beforeK = zset("msg:K");
  const auto beforeK2 = zset("msg:K2");

  auto r = route(pullRequest({"K2", "K"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(zset("msg:K"), beforeK);
  EXPECT_EQ(zset("msg:K2"), beforeK2);
}

// Store failures half-way through a request: nothing is acknowledged, and a pull that
// had already taken messages puts them back.
TEST_F(RouterTest, StoreErrorsFailTheRequestAndLoseNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> poison;  // a command that makes a key the wrong type
    ToServerMessage request;
    std::vector<PackedUserMessage> waiting = {userMessage("K", "waiting")};
    // The failing step comes after the reply went out (settling a delivered pull): the
    // request is answered, and the messages stay stored for the next pull.
    bool answered = false;
  };
  auto pullAfterMessages = pullRequest({"K", "W"});
  const Case cases[] = {
      {"ZADD of the message", {"SET", "msg:W", "x"}, storeRequest({userMessage("W", "m")})},
      {"SADD of the receipt request",
       {"SET", "dvyrq:U", "x"},
       storeRequest({userMessage("K2", "m", "U")})},
      {"ZCOUNT of a later key", {"SET", "msg:W", "x"}, pullAfterMessages},
      {"receipt step of the settling",
       {"SET", "dvyrq:U", "x"},
       pullRequest({"K"}),
       {userMessage("K", "a"), userMessage("K", "b", "U")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    routeOk(storeRequest(c.waiting, "S"));
    const auto before = zset("msg:K");
    redis().command(c.poison);
    auto r = route(c.request);
    EXPECT_EQ(zset("msg:K"), before);
    if (c.answered) {
      ASSERT_TRUE(r.ok()) << r.error().what();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().what().find("WRONGTYPE"), std::string::npos) << r.error().what();
  }
}

// The pull's response is replaced by a later section's: its messages used to reach
// nobody; now they stay in the store and no receipt is recorded.
TEST_F(RouterTest, PullReplacedByLaterSectionPutsMessagesBackWithoutReceipts) {
  routeOk(storeRequest({userMessage("K", "a", "U"), userMessage("K", "b")}, "S"));
  const auto before = zset("msg:K");
  for (int section = 0; section < 3; ++section) {
    SCOPED_TRACE(section);
    auto req = pullRequest({"K"});
    if (section == 0) req.mutable_video_data();
    if (section == 1) req.mutable_matriochka_message();
    if (section == 2) req.mutable_invitation();
    auto r = routeOk(req);
    EXPECT_EQ(r.chat_size(), 0);
    EXPECT_EQ(zset("msg:K"), before);
    EXPECT_EQ(redis().command({"EXISTS", "dvy:S"}).integer(), 0);
    EXPECT_EQ(redis().command({"SMEMBERS", "dvyrq:U"}).elements().size(), 1u);
  }
  // Still deliverable afterwards, with its receipt.
  EXPECT_EQ(routeOk(pullRequest({"K"})).chat_size(), 2);
  EXPECT_EQ(zset("dvy:S").size(), 1u);
}

// A pull whose client has gone away has no one to answer: its messages stay stored.
TEST_F(RouterTest, PullOfAClientThatWentAwayLeavesTheMessagesStored) {
  routeOk(storeRequest({userMessage("K", "a", "U")}, "S"));
  const auto before = zset("msg:K");
  asio::cancellation_signal clientGone;
  auto out = std::make_shared<std::optional<RouteResult>>();
  spawnRoute(pullRequest({"K"}), out, clientGone.slot());
  clientGone.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil([&] { return out->has_value(); }));
  ASSERT_FALSE((*out)->ok());
  EXPECT_TRUE(vevuzezu::server::isRequestCancelled((*out)->error())) << (*out)->error().what();
  EXPECT_EQ(zset("msg:K"), before);
  EXPECT_EQ(redis().command({"EXISTS", "dvy:S"}).integer(), 0);
}

TEST_F(RouterTest, UnknownFieldsOfAStoredMessageSurviveThePull) {
  std::string bytes = bytesOf(userMessage("K", "p"));
  bytes += std::string("\x98\x06\x07", 3);  // field 99, varint 7
  auto req = storeRequest({});
  ASSERT_TRUE(req.add_messages()->ParseFromString(bytes));
  routeOk(req);
  auto r = routeOk(pullRequest({"K"}));
  ASSERT_EQ(r.chat_size(), 1);
  EXPECT_NE(r.chat(0).SerializeAsString().find(std::string("\x98\x06\x07", 3)), std::string::npos);
}

}  // namespace
}  // namespace kestotest
