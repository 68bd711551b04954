// Invitation passwords meet a full hashing pool: the request is turned away with the busy
// code before anything of it is written, and an invitee's attempt is not spent on it.

#include <vector>

#include "tests/support/router_fixture.hpp"

namespace kestotest {
namespace {

using vevuzezu::ErrorCode;
using vevuzezu::server::PasswordHasher;

class InvitationHashingTest : public SectionTest {
 protected:
  // Takes every place of the router's hashing pool until release().
  void fillPool() {
    auto& hasher = router_->hasher();
    while (auto place = hasher.reserve()) held_.push_back(std::move(*place));
    ASSERT_EQ(held_.size(), hasher.capacity());
  }
  void release() { held_.clear(); }

  std::vector<PasswordHasher::Reservation> held_;
};

TEST_F(InvitationHashingTest, StepOneWithPasswordIsTurnedAwayAndWritesNothing) {
  fillPool();
  auto r = route(storeStep("payload", 8, "secret"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::busy) << r.error().what();
  EXPECT_TRUE(keysMatching("zq*").empty());

  // Without a password nothing is hashed: the full pool does not matter.
  auto open = routeOk(storeStep("open payload", 8));
  EXPECT_EQ(open.invitation().shortcode().size(), 8u);

  release();
  auto later = routeOk(storeStep("payload", 8, "secret"));
  const auto code = later.invitation().shortcode();
  ASSERT_EQ(code.size(), 8u);
  EXPECT_TRUE(exists("zqpw:" + code));
}

TEST_F(InvitationHashingTest, StepTwoTurnedAwaySpendsNoAttempt) {
  const auto stored = routeOk(storeStep("guarded", 8, "secret"));
  const auto code = stored.invitation().shortcode();
  ASSERT_FALSE(code.empty());

  fillPool();
  // More requests than the invitee has attempts: none of them may count.
  for (int i = 0; i < 4; ++i) {
    auto r = route(fetchStep(code, "wrong"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::busy) << r.error().what();
  }
  EXPECT_FALSE(exists("zqfa:" + code));
  // An invitation without a password needs no hash and is fetched as before.
  const auto open = routeOk(storeStep("open", 8));
  EXPECT_EQ(routeOk(fetchStep(open.invitation().shortcode(), "any")).invitation().payload(),
            "open");
  release();

  EXPECT_EQ(routeOk(fetchStep(code, "secret")).invitation().payload(), "guarded");
  EXPECT_TRUE(exists("zqiv:" + code));
}

}  // namespace
}  // namespace kestotest
