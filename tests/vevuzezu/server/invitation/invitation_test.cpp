// The three invitation steps through Route against a real redis-server: short codes,
// expiry arithmetic in milliseconds, the protected password and its three strikes, the
// answer and its hand-over by a pull, failures of the store, and the two sequences that
// must hold when requests race.

#include <google/protobuf/unknown_field_set.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tests/support/router_fixture.hpp"
#include "vevuzezu/server/invitation/invitation_password.hpp"
#include "vevuzezu/server/invitation/invitation_store.hpp"

namespace kestotest {
namespace {

using vevuzezu::server::passwordComparisons;

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds, rounded down also below zero.
std::int64_t floorSeconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

class InvitationTest : public SectionTest {
 protected:
  // Step 1 that must succeed; returns the code.
  std::string store(const std::string& payload, const std::string& password = "",
                    std::int32_t len = 8) {
    auto r = routeOk(storeStep(payload, len, password));
    EXPECT_TRUE(r.has_invitation());
    return r.invitation().shortcode();
  }
  // The payload a step 2 hands back (content or outcome text).
  std::string fetch(const std::string& code, const std::string& password = "") {
    auto r = routeOk(fetchStep(code, password));
    EXPECT_TRUE(r.has_invitation());
    EXPECT_EQ(r.invitation().shortcode(), "");
    EXPECT_EQ(r.invitation().expiry(), 0);
    return r.invitation().payload();
  }
  // When `key` expires, in Unix milliseconds; -1 without expiry, -2 when it is gone.
  std::int64_t expiresAt(const std::string& key) {
    return redis().command({"PEXPIRETIME", key}).integer();
  }
  std::vector<std::string> invitationKeys(const std::string& code) {
    std::vector<std::string> present;
    for (const char* prefix : {"zqiv:", "zqpw:", "zqfa:", "zqan:"}) {
      if (exists(prefix + code)) present.push_back(prefix + code);
    }
    return present;
  }
};

TEST_F(InvitationTest, ShortCodeLengthOutsideOneToSixtyFourFails) {
  for (std::int32_t len : {0, -1, 65}) {
    SCOPED_TRACE(len);
    auto r = route(storeStep("payload", len, "pw"));
    ASSERT_FALSE(r.ok());
    const std::string inner =
        "invalid shortcode length: " + std::to_string(len) + " (must be 1-64)";
    EXPECT_EQ(r.error().what(), "failed to create invitation ID: " + inner);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->what(), inner);
  }
  EXPECT_TRUE(keysMatching("zq*").empty());
  EXPECT_EQ(counter("invitation"), 3);
}

// The keys of step 1 expire after the invitation retention (default 7 days), whatever
// expiry the inviter was told: they used to stay in the store for good.
TEST_F(InvitationTest, CodeHasTheRequestedLengthFromTheAlphabetAndKeysExpireAfterTheRetention) {
  constexpr std::int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
  for (std::int32_t len : {1, 5, 64}) {
    SCOPED_TRACE(len);
    const std::string payload = std::string("pay\0load", 8) + " of length " + std::to_string(len);
    const auto code = store(payload, "", len);
    ASSERT_EQ(code.size(), static_cast<std::size_t>(len));
    EXPECT_EQ(code.find_first_not_of(kAlphabet), std::string::npos) << code;
    EXPECT_EQ(redis().command({"GET", "zqiv:" + code}).str(), payload);
    EXPECT_GT(pttl("zqiv:" + code), kWeekMs - 60'000);
    EXPECT_LE(pttl("zqiv:" + code), kWeekMs);
    EXPECT_FALSE(exists("zqpw:" + code));
  }
}

// With a password, payload and password expire together, and the failed-attempt count
// a wrong password writes later expires with them, never after.
TEST_F(InvitationTest, PasswordAndFailedAttemptsExpireWithTheInvitation) {
  auto options = roomyOptions();
  options.bounds.invitationRetention = 600;
  router_ = createRouter(kDefaultCap, options);
  ASSERT_NE(router_, nullptr);
  const auto code = store("the payload", "pw");
  EXPECT_GT(pttl("zqiv:" + code), 590'000);
  EXPECT_LE(pttl("zqiv:" + code), 600'000);
  EXPECT_EQ(expiresAt("zqpw:" + code), expiresAt("zqiv:" + code));
  EXPECT_EQ(fetch(code, "wrong"), "authentication failure");
  EXPECT_EQ(redis().command({"GET", "zqfa:" + code}).str(), "1");
  EXPECT_GT(pttl("zqfa:" + code), 0);
  EXPECT_LE(expiresAt("zqfa:" + code), expiresAt("zqiv:" + code));
  EXPECT_EQ(fetch(code, "pw"), "the payload");
}

// The effective time-out is the smaller of the cap and the request's, in milliseconds. An
// answer (step 3) never lives for good: one whose effective time-out is not above zero
// takes the cap (and a cap not above zero, 86400). Answers live a minute or more here, so
// that each one is still in the store when its expiry is read.
TEST_F(InvitationTest, ExpiryIsNowPlusTheEffectiveTimeOutInMilliseconds) {
  struct Case {
    std::int64_t cap;
    std::int32_t timeout;
    std::int64_t addedMs;   // step 1
    std::int64_t answerMs;  // step 3
  };
  const Case cases[] = {
      {86400, 0, 0, 86400},
      {86400, 65000, 65000, 65000},
      {86400, 100000, 86400, 86400},
      {86400, -5000, -5000, 86400},
      {62500, 600000, 62500, 62500},
      {-3000, 61000, -3000, 61000},
      {0, 0, 0, 86400},
      {INT64_MIN, 61000, 0, 61000},  // step 1 far in the past; only the sign is checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << " timeout " << c.timeout);
    auto router = createRouter(c.cap);
    ASSERT_NE(router, nullptr);
    for (int step : {1, 3}) {
      SCOPED_TRACE(step);
      const auto req =
          step == 1 ? storeStep("p", 6, "", c.timeout) : answerStep("K", "a", c.timeout);
      const auto before = nowMillis();
      auto r = routeOk(req, router.get());
      const auto after = nowMillis();
      if (step == 3) {
        // The store's expiry is the same time-out after the moment of storing.
        const auto expiry = expiresAt("zqan:K");
        EXPECT_GE(expiry, before + c.answerMs);
        EXPECT_LE(expiry, after + c.answerMs);
      }
      if (step == 1 && c.cap == INT64_MIN) {
        EXPECT_LT(r.invitation().expiry(), -1'000'000'000'000LL);
        continue;
      }
      const auto added = step == 1 ? c.addedMs : c.answerMs;
      EXPECT_GE(r.invitation().expiry(), floorSeconds(before + added));
      EXPECT_LE(r.invitation().expiry(), floorSeconds(after + added));
      if (step == 1) {
        // The keys live for the retention (default 7 days), whatever the client was told.
        EXPECT_GT(pttl("zqiv:" + r.invitation().shortcode()), 7LL * 24 * 3600 * 1000 - 60'000);
      }
    }
  }
}

TEST_F(InvitationTest, PasswordIsKeptOnlyAsAnArgon2idHash) {
  const auto code = store("secret payload", "correct horse");
  auto stored = redis().command({"GET", "zqpw:" + code});
  ASSERT_TRUE(stored.isBulk());
  EXPECT_EQ(stored.str().rfind("$argon2id$", 0), 0u) << stored.str();
  EXPECT_EQ(stored.str().find("correct horse"), std::string::npos);
  // Salted: the same password protects a second invitation with another hash.
  const auto other = store("secret payload", "correct horse");
  EXPECT_NE(redis().command({"GET", "zqpw:" + other}).str(), stored.str());
  EXPECT_EQ(fetch(code, "correct horse"), "secret payload");
}

TEST_F(InvitationTest, ThirdWrongPasswordDestroysTheInvitation) {
  const auto code = store("the payload", "pw");
  redis().command({"SET", "zqan:" + code, "formed with the code"});
  EXPECT_EQ(fetch(code, "wrong"), "authentication failure");
  EXPECT_EQ(redis().command({"GET", "zqfa:" + code}).str(), "1");
  EXPECT_EQ(fetch(code, ""), "authentication failure");
  EXPECT_EQ(redis().command({"GET", "zqfa:" + code}).str(), "2");
  EXPECT_EQ(fetch(code, "wrong again"), "invitation expired");
  EXPECT_TRUE(invitationKeys(code).empty());
  EXPECT_EQ(fetch(code, "pw"), "invitation expired");
  EXPECT_TRUE(invitationKeys(code).empty());
  EXPECT_EQ(counter("invitation"), 5);
}

TEST_F(InvitationTest, RightPasswordResetsTheCountAndKeepsTheInvitation) {
  const auto code = store("the payload", "pw");
  EXPECT_EQ(fetch(code, "wrong"), "authentication failure");
  EXPECT_EQ(fetch(code, "wrong"), "authentication failure");
  EXPECT_EQ(fetch(code, "pw"), "the payload");
  EXPECT_FALSE(exists("zqfa:" + code));
  EXPECT_EQ(fetch(code, "wrong"), "authentication failure");
  EXPECT_EQ(fetch(code, "wrong"), "authentication failure");
  EXPECT_EQ(fetch(code, "pw"), "the payload");
  EXPECT_EQ(fetch(code, "pw"), "the payload");
  EXPECT_TRUE(exists("zqiv:" + code));
  EXPECT_TRUE(exists("zqpw:" + code));
}

TEST_F(InvitationTest, InvitationWithoutPasswordOpensWithAnyPassword) {
  const auto code = store("open payload");
  EXPECT_FALSE(exists("zqpw:" + code));
  for (const char* offered : {"", "anything", "pw"}) {
    EXPECT_EQ(fetch(code, offered), "open payload") << offered;
  }
  EXPECT_FALSE(exists("zqfa:" + code));
}

TEST_F(InvitationTest, FetchOutcomesForCodesThatAreGoneOrLocked) {
  struct Case {
    std::string name;
    std::string failedAttempts;  // preset zqfa: value, empty for none
    bool create;
    std::string expectedError;  // GetInvitation's own error
    vevuzezu::ErrorCode expectedCode;
    bool destroyed;
  };
  const std::vector<Case> cases = {
      {"unknown code", "", false, "invitation not found", vevuzezu::ErrorCode::gone, false},
      {"count already at three", "3", true, "invitation locked due to too many failed attempts",
       vevuzezu::ErrorCode::gone, true},
      {"count not a number", "x", true, "failed to check attempts: redis value is not an integer",
       vevuzezu::ErrorCode::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = "nosuchcode";
    if (c.create) code = store("payload", "pw");
    if (!c.failedAttempts.empty()) redis().command({"SET", "zqfa:" + code, c.failedAttempts});

    auto direct = io_.run([&] {
      return vevuzezu::server::GetInvitation(router_->Client(), router_->hasher(), code, "pw");
    });
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().code(), c.expectedCode) << direct.error().what();
    EXPECT_EQ(direct.error().what(), c.expectedError);
    EXPECT_EQ(fetch(code, "pw"), "invitation expired");
    EXPECT_EQ(exists("zqiv:" + code), c.create && !c.destroyed);
  }
}

TEST_F(InvitationTest, AnswerIsStoredWholeAndHandedOverByThePull) {
  auto req = answerStep("inviter-lookup", "first answer", 0);
  // A field this server does not know travels with the answer all the same.
  req.mutable_invitation()
      ->GetReflection()
      ->MutableUnknownFields(req.mutable_invitation())
      ->AddLengthDelimited(1000, "from a newer client");
  auto r = routeOk(req);
  EXPECT_TRUE(r.has_invitation());
  EXPECT_EQ(r.invitation().payload(), "");
  EXPECT_EQ(r.uuid_ack(), "");
  const std::string whole = req.invitation().SerializeAsString();
  EXPECT_EQ(redis().command({"GET", "zqan:inviter-lookup"}).str(), whole);
  EXPECT_GT(pttl("zqan:inviter-lookup"), 0);  // a time-out of 0 takes the cap

  ToServerMessage pull;
  pull.set_from("inviter-key");
  pull.add_pull_request()->set_lookup_key("inviter-lookup");
  auto handed = routeOk(pull);
  ASSERT_TRUE(handed.has_invitation());
  EXPECT_EQ(handed.invitation().SerializeAsString(), whole);

  // A later answer to the same lookup key replaces the first.
  auto second = answerStep("inviter-lookup", "second answer", 0);
  routeOk(second);
  EXPECT_EQ(redis().command({"GET", "zqan:inviter-lookup"}).str(),
            second.invitation().SerializeAsString());
}

// The time to live is sent as whole seconds when it is whole, else as milliseconds: either
// way the answer expires exactly its effective time-out after it was stored. An answer
// whose time-out is not above zero used to be stored for good, where anyone could plant
// one under anyone's lookup key: it now takes the cap like any larger time-out.
TEST_F(InvitationTest, AnswerLivesForTheEffectiveTimeOut) {
  struct Case {
    std::int32_t timeout;
    std::int64_t effectiveMs;
  };
  const Case cases[] = {
      {85000, 85000}, {81500, 81500}, {100000, 86400},    {86399, 86399},
      {0, 86400},     {-20, 86400},   {INT32_MIN, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    const auto before = nowMillis();
    routeOk(answerStep("L", "answer", c.timeout));
    const auto after = nowMillis();
    const auto expiry = expiresAt("zqan:L");
    EXPECT_GE(expiry, before + c.effectiveMs);
    EXPECT_LE(expiry, after + c.effectiveMs);
  }
}

TEST_F(InvitationTest, AnswerThatIsNotAUserMessageFailsAndStoresNothing) {
  Invitation inv;
  inv.set_step(3);
  inv.set_payload(std::string("\x0a\xff", 2));  // a length running past the end
  auto r = route(invitationRequest(inv));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what(), "unable to parse PackedUserMessage: invalid wire-format data");
  EXPECT_TRUE(keysMatching("zqan:*").empty());
}

TEST_F(InvitationTest, OtherStepsAnswerEmptyButCount) {
  for (std::int32_t step : {0, 4, -1}) {
    Invitation inv;
    inv.set_step(step);
    inv.set_payload("p");
    inv.set_shortcode_len(4);
    auto r = routeOk(invitationRequest(inv, "u"));
    EXPECT_EQ(r.ByteSizeLong(), 0u) << step;
  }
  EXPECT_EQ(counter("invitation"), 3);
  EXPECT_TRUE(keysMatching("zq*").empty());
}

// A write that the store refuses is reported, never acknowledged with a code or expiry,
// and leaves nothing half-written.
TEST_F(InvitationTest, RefusedWritesAreErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> reachable;  // key patterns the router may touch
    ToServerMessage request;
    std::string errorPrefix;
  };
  const std::vector<Case> cases = {
      {"counter", {"statistics:messages:total"}, storeStep("p", 4), "NOPERM"},
      {"step 1", {"statistics:*"}, storeStep("p", 4), "failed to create invitation ID: NOPERM"},
      {"step 1 with password",
       {"statistics:*", "zqiv:*"},
       storeStep("p", 4, "pw"),
       "failed to create invitation ID: NOPERM"},
      {"step 3",
       {"statistics:*"},
       answerStep("K", "a", 5000),
       "failed to store invitation answer: NOPERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = routeReaching(c.reachable, c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), vevuzezu::ErrorCode::unavailable) << r.error().what();
    EXPECT_EQ(r.error().what().rfind(c.errorPrefix, 0), 0u) << r.error().what();
    EXPECT_TRUE(keysMatching("zq*").empty());
  }
  // A store that refuses step 2's reads hides the invitation; nothing is revealed.
  const auto code = store("payload", "pw");
  restrictKeys({"statistics:*", "zqiv:*"});
  EXPECT_EQ(fetch(code, "pw"), "invitation expired");
}

// Concurrent step-1 requests for one-character codes: at most 62 exist, and the claim of
// a code is atomic, so no two requests may ever get the same one.
TEST_F(InvitationTest, ConcurrentStoresNeverShareACode) {
  constexpr int kRequests = 80;
  std::vector<ToServerMessage> reqs;
  for (int i = 0; i < kRequests; ++i) reqs.push_back(storeStep("payload " + std::to_string(i), 1));
  auto results = routeAll(reqs);

  std::set<std::string> codes;
  int failures = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto& r = results[static_cast<std::size_t>(i)];
    if (!r.ok()) {
      ++failures;
      EXPECT_EQ(r.error().what(),
                "failed to create invitation ID: no free shortcode of length 1 "
                "after 100 draws");
      continue;
    }
    const auto code = (*r)->invitation().shortcode();
    EXPECT_TRUE(codes.insert(code).second) << "code handed out twice: " << code;
    EXPECT_EQ(redis().command({"GET", "zqiv:" + code}).str(), "payload " + std::to_string(i));
  }
  EXPECT_LE(codes.size(), 62u);
  // Until most codes are taken a free one is found within the draws: losing one of the
  // first 50 would need 100 draws in a row among at most 50 of 62 codes.
  EXPECT_GE(codes.size(), 50u);
  EXPECT_EQ(codes.size() + static_cast<std::size_t>(failures), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(keysMatching("zqiv:*").size(), codes.size());
}

// Many wrong passwords at once on one invitation: each takes its attempt before it may
// compare, so the password is compared at most three times and the invitation is gone.
TEST_F(InvitationTest, ConcurrentWrongPasswordsAreComparedAtMostThreeTimes) {
  const auto code = store("guarded payload", "the password");
  constexpr int kRequests = 24;
  std::vector<ToServerMessage> reqs;
  for (int i = 0; i < kRequests; ++i) reqs.push_back(fetchStep(code, "guess " + std::to_string(i)));

  const auto before = passwordComparisons();
  auto results = routeAll(reqs);
  const auto compared = passwordComparisons() - before;

  EXPECT_LE(compared, 3u);
  int authFailures = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().what();
    const auto& payload = (*r)->invitation().payload();
    ASSERT_NE(payload, "guarded payload");
    if (payload == "authentication failure") {
      ++authFailures;
    } else {
      EXPECT_EQ(payload, "invitation expired");
    }
  }
  EXPECT_LE(authFailures, 2);
  EXPECT_TRUE(invitationKeys(code).empty());
  EXPECT_EQ(fetch(code, "the password"), "invitation expired");
}

}  // namespace
}  // namespace kestotest
