// Storing and pulling messages through Route: order, duplicates, several lookup keys,
// delivery receipts, invitation answers, and what a failed or replaced pull leaves in the
// store.

#include <algorithm>
#include <ctime>
#include <thread>

#include "tests/support/channel_listener.hpp"
#include "tests/support/router_fixture.hpp"
#include "vevuzezu/metrics/store_metrics.hpp"

namespace kestotest {
namespace {

using vevuzezu::ErrorCode;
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
    EXPECT_EQ(r.error().code(), vevuzezu::ErrorCode::unavailable) << r.error().what();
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

// What one request costs in round trips to one server, as the store client counts the
// commands it sends (each is one round trip: a request's commands go one after another).
// The store knows the router's scripts already (a first store + pull sent them).
TEST_F(RouterTest, EachKindOfRequestTakesItsRoundTripsOnOneServer) {
  routeOk(storeRequest({userMessage("warm", "w", "W")}, "S"));
  routeOk(pullRequest({"warm"}));
  routeOk(pullRequest({"warm"}));
  struct Case {
    const char* name;
    std::vector<ToServerMessage> before;  // not counted
    ToServerMessage request;
    double roundTrips;
  };
  auto storeThenPull = storeRequest({userMessage("B", "both", "UB")}, "S");
  storeThenPull.add_pull_request()->set_lookup_key("B");
  ToServerMessage empty;
  empty.set_uuid("nothing");
  auto poll = pullRequest({"LP"});
  poll.set_timeout(1);
  const Case cases[] = {
      {"empty: the request's counter", {}, empty, 1},
      {"store with a receipt: counter and store pipelined",
       {},
       storeRequest({userMessage("S1", "m", "U1")}),
       1},
      {"pull of one message with a receipt: counter and lease pipelined, settle",
       {storeRequest({userMessage("P", "m", "UP")}, "S")},
       pullRequest({"P"}),
       2},
      {"pull of an empty key: counter and lease with the answer read", {}, pullRequest({"E"}), 1},
      {"store + pull with a receipt: counter, store and first lease pipelined, settle",
       {},
       storeThenPull,
       2},
      {"pull of two keys with messages: the second lease on its own, one settle",
       {storeRequest({userMessage("T1", "a", "UT"), userMessage("T2", "b")}, "S")},
       pullRequest({"T1", "T2"}),
       3},
      {"long poll of 1 s, nothing comes: the first pass, the re-check with the poll's counter",
       {},
       poll,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& b : c.before) routeOk(b);
    const auto before = vevuzezu::metrics::storeMetrics.roundTrips.value();
    auto r = route(c.request);
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(static_cast<double>(vevuzezu::metrics::storeMetrics.roundTrips.value() - before),
              c.roundTrips);
  }
  // What the combined steps did: the pulled messages are gone, their receipts written.
  EXPECT_FALSE(exists("msg:P"));
  EXPECT_FALSE(exists("msg:B"));
  EXPECT_FALSE(exists("dvyrq:UP"));
  std::vector<std::string> receipts;
  for (const auto& [uuid, second] : zset("dvy:S")) receipts.push_back(uuid);
  std::sort(receipts.begin(), receipts.end());
  EXPECT_EQ(receipts, (std::vector<std::string>{"UB", "UP", "UT", "W"}));
  EXPECT_EQ(counter("messagelookups"), 2 + 4 + 2);
  EXPECT_EQ(counter("messagessubscription"), 1);
  EXPECT_EQ(counter("usermessages"), 1 + 4);
}

// With the replay check on, its mark carries the request's count and guards the steps
// that share its round trip: the same round trips as with the check off, and a second
// arrival of a sealing stores, leases and counts nothing.
TEST_F(RouterTest, ReplayCheckSharesTheFirstRoundTripAndGuardsItsSteps) {
  auto options = roomyOptions();
  options.replayWindow = 600;
  auto router = createRouter(kDefaultCap, options);
  const auto admitted = [&](const ToServerMessage& msg, const std::string& sealing) {
    return routeAdmitted(msg, {sealing, std::time(nullptr)}, router.get());
  };
  auto storeThenPull = storeRequest({userMessage("B", "both", "UB")}, "S");
  storeThenPull.add_pull_request()->set_lookup_key("B");
  const struct {
    const char* name;
    ToServerMessage request;
    double roundTrips;
  } cases[] = {
      {"store + pull with a receipt", storeThenPull, 2},
      {"pull of an empty key", pullRequest({"E"}), 1},
  };
  int sealing = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seal = "sealing-" + std::to_string(++sealing);
    const auto before = vevuzezu::metrics::storeMetrics.roundTrips.value();
    auto r = admitted(c.request, seal);
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(static_cast<double>(vevuzezu::metrics::storeMetrics.roundTrips.value() - before),
              c.roundTrips);
  }
  EXPECT_EQ(counter("total"), 2);
  EXPECT_EQ(counter("messagelookups"), 2);

  // Sent again: refused, and its guarded store and lease did nothing.
  routeOk(storeRequest({userMessage("B", "waiting")}, "S"), router.get());
  const Members waiting = zset("msg:B");
  const auto again = admitted(storeThenPull, "sealing-1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), ErrorCode::replayed);
  EXPECT_EQ(zset("msg:B"), waiting);
  EXPECT_FALSE(exists("dvyrq:UB"));
  EXPECT_EQ(counter("total"), 3);
  EXPECT_EQ(counter("messagelookups"), 2);
  EXPECT_EQ(counter("usermessages"), 2);
}

// A store that forgot the router's scripts (restarted, SCRIPT FLUSH) is sent them whole
// again: nothing of the request is lost or done twice, and the next request goes by
// digest again.
TEST_F(RouterTest, StoreThatForgotItsScriptsIsSentThemAgain) {
  auto both = storeRequest({userMessage("K", "m", "U")}, "S");
  both.add_pull_request()->set_lookup_key("K");
  routeOk(both);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 0) redis().command({"SCRIPT", "FLUSH"});
    const auto before = vevuzezu::metrics::storeMetrics.roundTrips.value();
    const auto r = routeOk(both);
    ASSERT_EQ(r.chat_size(), 1);
    EXPECT_EQ(r.chat(0).payload(), "m");
    EXPECT_FALSE(exists("msg:K"));
    EXPECT_FALSE(exists("dvyrq:U"));
    EXPECT_EQ(zset("dvy:S").size(), 1u);
    // The first round trip's store and lease are refused unread, asked about in one question
    // and loaded in one round trip, then sent again by digest (two); the settle's script
    // costs a refused digest, a question and the whole script.
    const auto trips = vevuzezu::metrics::storeMetrics.roundTrips.value() - before;
    EXPECT_EQ(trips, round == 0 ? 1u + 2 + 2 + 3 : 2u);
  }
  EXPECT_EQ(counter("usermessages"), 3);
  EXPECT_EQ(counter("messagelookups"), 3);

  // Many requests meeting the refusal at once: those that find the script sent whole by
  // another in the meantime send their own by digest again, and none fails.
  redis().command({"SCRIPT", "FLUSH"});
  std::vector<ToServerMessage> many;
  for (int i = 0; i < 16; ++i) {
    const std::string key = "M" + std::to_string(i);
    auto r = storeRequest({userMessage(key, "m", "UM" + std::to_string(i))}, "S");
    r.add_pull_request()->set_lookup_key(key);
    many.push_back(std::move(r));
  }
  for (const auto& r : routeAll(many)) {
    ASSERT_TRUE(r.ok()) << r.error().what();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->chat_size(), 1);
  }
  EXPECT_TRUE(keysMatching("msg:*").empty());
  EXPECT_EQ(zset("dvy:S").size(), 1u + 16);
}

// A store step that now does several things in one script, refused half-way by the
// store (its ACL): nothing is half done and nothing is lost. The messages of a settle
// that failed come again, with their receipt requests, and once the store takes every
// command again the next pull hands them over and leaves exactly one receipt each.
TEST_F(RouterTest, CombinedStepRefusedHalfWayLeavesNothingHalfDone) {
  struct Case {
    const char* name;
    std::vector<std::string> refuse;  // ACL rules for the store's default user
    bool pullAnswered;                // the pull itself went through (its settle did not)
    bool receiptWritten;              // the settle wrote the receipt before it was refused
  };
  const Case cases[] = {
      {"receipt write of the settle",
       {"resetkeys", "~msg:*", "~msgsz:*", "~dvyrq:*", "~statistics:*", "~zqan:*"},
       true,
       false},
      {"removal of the receipt request, after its receipt", {"-srem"}, true, true},
      {"the pass's counter, refused with its lease",
       {"resetkeys", "~msg:*", "~msgsz:*", "~dvyrq:*", "~dvy:*", "~statistics:messages:total",
        "~zqan:*"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    routeOk(storeRequest({userMessage("K", "a", "U"), userMessage("K", "b")}, "S"));
    const auto stored = zset("msg:K");
    ASSERT_EQ(stored.size(), 2u);

    std::vector<std::string> acl = {"ACL", "SETUSER", "default"};
    acl.insert(acl.end(), c.refuse.begin(), c.refuse.end());
    ASSERT_FALSE(redis().command(acl).isError());
    auto r = route(pullRequest({"K"}));
    redis().command({"ACL", "SETUSER", "default", "allkeys", "allchannels", "+@all"});

    ASSERT_EQ(r.ok(), c.pullAnswered) << (r.ok() ? "" : r.error().what());
    if (r.ok()) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->chat_size(), 2);
    }
    EXPECT_EQ(zset("msg:K"), stored) << "messages not all back as they were";
    EXPECT_EQ(store().setMembers("dvyrq:U"), std::vector<std::string>{"S"});
    EXPECT_EQ(exists("dvy:S"), c.receiptWritten);

    const auto again = routeOk(pullRequest({"K"}));
    EXPECT_EQ(again.chat_size(), 2);
    EXPECT_FALSE(exists("msg:K"));
    EXPECT_FALSE(exists("dvyrq:U"));
    const auto receipts = zset("dvy:S");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].first, "U");
  }
}

// The store step carries the request's counter: refused for it, nothing of the request
// is stored, no receipt request is left and nothing is acknowledged.
TEST_F(RouterTest, StoreRefusedAtItsCounterStoresNothing) {
  auto r = routeReaching({"msg:*", "msgsz:*", "dvyrq:*", "statistics:messages:total"},
                         storeRequest({userMessage("K", "a", "U")}, "S"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(exists("msg:K"));
  EXPECT_FALSE(exists("msgsz:K"));
  EXPECT_FALSE(exists("dvyrq:U"));
  EXPECT_EQ(counter("usermessages"), 0);
}

}  // namespace
}  // namespace kestotest
