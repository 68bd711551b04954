// A store that executed a command whose reply never reached the router: the connection
// dropped once the store had answered, or the answer came after the command's time-out.
// The router cannot know whether the step happened, so the request fails as a store
// failure, and whatever the step did, no message and no receipt is lost: the store is
// looked at before and after, and a later request finishes the work exactly once.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/router_fixture.hpp"
#include "tests/support/store_relay.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace kestotest {
namespace {

using namespace std::chrono_literals;
using vevuzezu::ErrorCode;
using Loss = StoreRelay::Loss;

// Short enough that a late reply costs the test little, long enough for a loaded machine
// to answer every other command in time.
constexpr auto kCommandTimeout = 400ms;

struct LossCase {
  const char* name;
  Loss how;
};
const LossCase kLosses[] = {
    {"connection dropped after the store answered", Loss::drop},
    {"answer arriving after the time-out", Loss::late},
};

// The router talks to the store through the relay; checks go to the store directly.
class LostReplyTest : public SectionTest {
 protected:
  void SetUp() override {
    SectionTest::SetUp();
    relay_ = std::make_unique<StoreRelay>(redis().port());
    vevuzezu::server::StoreOptions store;
    store.address = relay_->address();
    store.commandTimeout = kCommandTimeout;
    auto client = vevuzezu::server::StoreClient::create(io_.executor(), std::move(store));
    ASSERT_TRUE(client.ok()) << client.error().what();
    router_ = std::make_unique<vevuzezu::server::RedisRouter>(identity_, std::move(*client),
                                                              kDefaultCap, roomyOptions());
    // The store knows the router's scripts from here on, so each step below is the one
    // command that runs it, not a first try by digest that the store refuses unread.
    ASSERT_TRUE(route(storeRequest({userMessage("warm", "w", "W")})).ok());
    ASSERT_TRUE(route(pullRequest({"warm"})).ok());
    ASSERT_TRUE(route(pullRequest({"warm"})).ok());
  }
  void TearDown() override {
    SectionTest::TearDown();  // the router first: its connections go through the relay
    relay_.reset();
  }

  // The request fails as a store failure once the relay has lost the chosen reply.
  void routeLosing(const ToServerMessage& request, const std::string& needle, Loss how) {
    relay_->loseReplyTo(needle, how, 3 * kCommandTimeout);
    auto r = route(request);
    EXPECT_TRUE(relay_->waitLost()) << "the chosen command never reached the store";
    ASSERT_FALSE(r.ok()) << "a request whose store step went unanswered succeeded";
    EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
  }

  std::vector<std::string> members(const std::string& key) { return store().setMembers(key); }
  // The delivery ids of the receipts recorded for `requester`.
  std::vector<std::string> receiptsOf(const std::string& requester) {
    std::vector<std::string> out;
    for (const auto& [id, second] : zset("dvy:" + requester)) out.push_back(id);
    return out;
  }

  std::unique_ptr<StoreRelay> relay_;
};

// The pull's own step (the lease of the messages) with its reply lost: the pull fails,
// the messages are turned back as they were (the lease is found by its token), and the
// next pull hands every message over once and leaves one receipt.
TEST_F(LostReplyTest, PullKeepsEveryMessageAndReceipt) {
  for (const auto& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    redis().flushAll();
    ASSERT_TRUE(route(storeRequest({userMessage("K", "with receipt", "U")})).ok());
    ASSERT_TRUE(route(storeRequest({userMessage("K", "without")})).ok());
    const Members before = zset("msg:K");
    ASSERT_EQ(before.size(), 2u);

    // The pass's first lease carries its counter.
    routeLosing(pullRequest({"K"}), "statistics:messages:messagelookups", loss.how);
    EXPECT_EQ(zset("msg:K"), before) << "leased messages were not turned back";
    EXPECT_EQ(members("dvyrq:U"), std::vector<std::string>{"sender-key"});

    const auto pulled = routeOk(pullRequest({"K"}));
    ASSERT_EQ(pulled.chat_size(), 2);
    EXPECT_NE(pulled.chat(0).payload(), pulled.chat(1).payload());
    EXPECT_FALSE(exists("msg:K"));
    EXPECT_FALSE(exists("dvyrq:U"));
    EXPECT_EQ(receiptsOf("sender-key"), std::vector<std::string>{"U"});
  }
}

// The settling of a delivered pull (its receipts and the removal of its messages, one
// script on one server), with its reply lost: the reply went out whole,
// and whatever the step did, no message and no receipt is lost: each message is either
// out of the store (settled) or back in it with its bytes and score (to come again), the
// receipt request is still waiting or its receipt was written, and the next pull hands
// over what is left, leaving exactly one receipt.
TEST_F(LostReplyTest, SettlingLosesNoMessageAndNoReceipt) {
  const struct {
    const char* name;
    std::string needle;  // in the octets of the step's command
  } steps[] = {
      {"settling: receipts, then the removal", "dvyrq:U"},
  };
  for (const auto& step : steps) {
    for (const auto& loss : kLosses) {
      SCOPED_TRACE(std::string(step.name) + ", " + loss.name);
      redis().flushAll();
      ASSERT_TRUE(route(storeRequest({userMessage("K", "with receipt", "U")})).ok());
      ASSERT_TRUE(route(storeRequest({userMessage("K", "without")})).ok());
      const Members before = zset("msg:K");
      ASSERT_EQ(before.size(), 2u);

      relay_->loseReplyTo(step.needle, loss.how, 3 * kCommandTimeout);
      const auto first = routeOk(pullRequest({"K"}));
      EXPECT_TRUE(relay_->waitLost()) << "the chosen command never reached the store";
      EXPECT_EQ(first.chat_size(), 2);
      const Members after = zset("msg:K");
      EXPECT_TRUE(after.empty() || after == before) << "messages half settled";
      const auto waiting = members("dvyrq:U");
      const auto delivered = receiptsOf("sender-key");
      EXPECT_GE(waiting.size() + delivered.size(), 1u) << "receipt request lost";

      const auto again = routeOk(pullRequest({"K"}));
      EXPECT_EQ(again.chat_size(), static_cast<int>(after.size()));
      EXPECT_FALSE(exists("msg:K"));
      EXPECT_FALSE(exists("dvyrq:U"));
      EXPECT_EQ(receiptsOf("sender-key"), std::vector<std::string>{"U"});
    }
  }
}

// The store script ran but its reply was lost: the sender is told storing failed and
// sends again; the message is then stored once, with one receipt request.
TEST_F(LostReplyTest, StoreSentAgainAfterALostReplyKeepsOneCopy) {
  for (const auto& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    redis().flushAll();
    const auto request = storeRequest({userMessage("K", "once", "U")}, "sender-key", "req-once");
    routeLosing(request, "dvyrq:U", loss.how);
    EXPECT_EQ(zset("msg:K").size(), 1u);
    EXPECT_EQ(members("dvyrq:U"), std::vector<std::string>{"sender-key"});

    const auto again = routeOk(request);
    EXPECT_EQ(again.uuid_ack(), "req-once");
    EXPECT_EQ(zset("msg:K").size(), 1u);
    EXPECT_EQ(members("dvyrq:U"), std::vector<std::string>{"sender-key"});

    const auto pulled = routeOk(pullRequest({"K"}));
    ASSERT_EQ(pulled.chat_size(), 1);
    EXPECT_EQ(pulled.chat(0).payload(), "once");
    EXPECT_EQ(receiptsOf("sender-key"), std::vector<std::string>{"U"});
  }
}

}  // namespace
}  // namespace kestotest
