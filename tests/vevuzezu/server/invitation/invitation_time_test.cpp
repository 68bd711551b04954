// The time arithmetic of invitations: milliseconds, whole seconds rounded down, the time to
// live as "EX" or "PX", and a configured cap at the edge of the 64-bit range.

#include "vevuzezu/server/invitation/invitation_time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vevuzezu::server {
namespace {

using Ms = std::chrono::milliseconds;
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(InvitationTime, TimeToLiveArguments) {
  struct Case {
    std::int64_t ms;
    std::vector<std::string> args;
  };
  // A time to live not above zero yields no arguments at all. A multiple of 1000 goes out in
  // seconds, the rest in milliseconds: 86400 ms is 86.4 s, so it stays "PX", while 86400000 ms
  // becomes "EX" 86400.
  const Case cases[] = {
      {0, {}},
      {-1, {}},
      {kMin, {}},
      {1, {"PX", "1"}},
      {1000, {"EX", "1"}},
      {1500, {"PX", "1500"}},
      {5000, {"EX", "5"}},
      {86400, {"PX", "86400"}},
      {86400000, {"EX", "86400"}},
      {2147483647, {"PX", "2147483647"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ttlArgs(c.ms), c.args) << c.ms;
}

// A negative value wins as the smaller one and comes back unchanged; no default replaces it here.
TEST(InvitationTime, EffectiveTimeOutIsTheSmallerOneWithItsSign) {
  EXPECT_EQ(effectiveTimeout(86400, 100000), 86400);
  EXPECT_EQ(effectiveTimeout(86400, 5000), 5000);
  EXPECT_EQ(effectiveTimeout(86400, -1), -1);
  EXPECT_EQ(effectiveTimeout(86400, std::numeric_limits<std::int32_t>::min()),
            std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(effectiveTimeout(kMax, 7), 7);
  EXPECT_EQ(effectiveTimeout(kMin, 7), kMin);
}

TEST(InvitationTime, ExpiryInWholeSecondsRoundsDown) {
  // Ending in 999 ms puts the clock at the edge of a second, so adding 1 ms already carries into
  // the next.
  const UnixMillis now{Ms(1'700'000'000'999)};
  struct Case {
    std::int64_t addedMs;
    std::int64_t seconds;
  };
  // The sum -1'700'000'001'000 leaves -1 ms, which must give second -1; division truncating toward
  // zero would give 0.
  const Case cases[] = {
      {0, 1'700'000'000},      {1, 1'700'000'001},     {86400, 1'700'000'087},
      {-999, 1'700'000'000},   {-1000, 1'699'999'999}, {-1'700'000'001'000, -1},
      {-1'700'000'000'999, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wholeUnixSeconds(expiryAfter(now, c.addedMs)), c.seconds) << c.addedMs;
  }
}

TEST(InvitationTime, ExpiryHoldsAtTheEndsOfTheRange) {
  const UnixMillis now{Ms(1'700'000'000'000)};
  // Opposite signs cannot overflow, so this sum is exact; the next two would leave the 64-bit
  // range and stop at its end instead.
  EXPECT_EQ(expiryAfter(now, kMin).time_since_epoch().count(), kMin + 1'700'000'000'000);
  EXPECT_EQ(expiryAfter(now, kMax).time_since_epoch().count(), kMax);
  EXPECT_EQ(expiryAfter(UnixMillis{Ms(-5)}, kMin).time_since_epoch().count(), kMin);
  // kMin ends in 808, so the truncated quotient lies above the true value and rounding down takes
  // one more.
  EXPECT_EQ(wholeUnixSeconds(UnixMillis{Ms(kMin)}), kMin / 1000 - 1);
}

}  // namespace
}  // namespace vevuzezu::server
