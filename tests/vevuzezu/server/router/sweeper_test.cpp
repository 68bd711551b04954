// The sweep of expired messages against a real redis-server: it walks every "msg:" key,
// a few per step, drops what is older than the time to live and nothing else, goes on
// past keys it cannot sweep, and ends when stopped.

#include "vevuzezu/server/router/sweeper.hpp"

#include <chrono>

#include "tests/support/router_fixture.hpp"
#include "tests/support/wait.hpp"

namespace kestotest {
namespace {

using vevuzezu::server::MessageSweeper;
using namespace std::chrono_literals;

class SweeperTest : public SectionTest {
 protected:
  std::int64_t count(const std::string& key) {
    return redis().command({"ZCOUNT", key, "-inf", "+inf"}).integer();
  }
};

TEST_F(SweeperTest, DropsExpiredMessagesOfEveryKeyAndNothingElse) {
  const auto now = nowSeconds();
  const std::string old = std::to_string(now - 1000), fresh = std::to_string(now - 10);
  constexpr int kKeys = 57;  // several SCAN steps of 10
  for (int i = 0; i < kKeys; ++i) {
    redis().command({"ZADD", "msg:only-old-" + std::to_string(i), old, "o"});
  }
  redis().command({"ZADD", "msg:mixed", old, "o1", old, "o2", fresh, "f1", fresh, "f2"});
  redis().command({"ZADD", "msg:fresh", fresh, "f"});
  redis().command({"SET", "msg:not-a-set", "x"});           // swept past
  redis().command({"ZADD", "dvy:requester", old, "uuid"});  // not a message key

  MessageSweeper sweeper(io_.executor(), router_->Client(),
                         {.messageTtl = 100, .keysPerStep = 10, .pause = 1ms, .rest = 1h});
  sweeper.start();
  ASSERT_TRUE(waitUntil([&] { return count("msg:mixed") == 2; }));
  ASSERT_TRUE(waitUntil([&] { return keysMatching("msg:only-old-*").empty(); }));
  sweeper.stop();
  ASSERT_TRUE(waitUntil([&] { return sweeper.done(); }));

  auto mixed = redis().command({"ZRANGE", "msg:mixed", "0", "-1", "WITHSCORES"});
  ASSERT_EQ(mixed.elements().size(), 4u);
  EXPECT_EQ(mixed.elements()[0].str(), "f1");
  EXPECT_EQ(mixed.elements()[1].str(), fresh);
  EXPECT_EQ(mixed.elements()[2].str(), "f2");
  EXPECT_EQ(count("msg:fresh"), 1);
  EXPECT_EQ(redis().command({"GET", "msg:not-a-set"}).str(), "x");
  EXPECT_EQ(count("dvy:requester"), 1);
}

TEST_F(SweeperTest, WithoutATimeToLiveNothingRuns) {
  redis().command({"ZADD", "msg:K", "1", "ancient"});
  MessageSweeper sweeper(io_.executor(), router_->Client(), {.messageTtl = 0});
  sweeper.start();
  EXPECT_TRUE(sweeper.done());
  EXPECT_EQ(count("msg:K"), 1);
}

TEST_F(SweeperTest, StopEndsTheRestAndTheSweep) {
  MessageSweeper sweeper(io_.executor(), router_->Client(),
                         {.messageTtl = 100, .keysPerStep = 10, .pause = 1h, .rest = 1h});
  sweeper.start();
  EXPECT_FALSE(sweeper.done());
  sweeper.stop();
  EXPECT_TRUE(waitUntil([&] { return sweeper.done(); }));
}

}  // namespace
}  // namespace kestotest
