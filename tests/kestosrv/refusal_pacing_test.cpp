// The pacing of refusals by address: an address refused faster than the rate waits for
// its further refusals' answers, up to a number waiting at once, beyond which they are
// closed; the count fades with time; other addresses are untouched; the table of
// addresses stays within its bound.

#include "kestosrv/http/refusal_pacing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using kestosrv::http::RefusalPacing;
using Verdict = RefusalPacing::Verdict;
using namespace std::chrono_literals;

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

RefusalPacing::Options options(double rate, std::size_t paused = 64, std::size_t addresses = 4096) {
  RefusalPacing::Options o;
  o.ratePerSecond = rate;
  o.pausedPerAddress = paused;
  o.addresses = addresses;
  return o;
}

TEST(RefusalPacing, AnAddressPastTheRateWaitsThenIsClosedBeyondTheWaitingBound) {
  RefusalPacing pacing(options(5, 2));
  const auto t = RefusalPacing::Clock::now();
  std::vector<std::optional<RefusalPacing::Ticket>> held;
  std::vector<Verdict> seen;
  for (int i = 0; i < 9; ++i) {
    held.emplace_back(pacing.refused(ip("192.0.2.7"), t));
    seen.push_back(held.back()->verdict());
  }
  const std::vector<Verdict> want{Verdict::answer, Verdict::answer, Verdict::answer,
                                  Verdict::answer, Verdict::answer, Verdict::pause,
                                  Verdict::pause,  Verdict::close,  Verdict::close};
  EXPECT_EQ(seen, want);
  // Another address, and the same one's network neighbour, are their own.
  EXPECT_EQ(pacing.refused(ip("192.0.2.8"), t).verdict(), Verdict::answer);
  // A waiting refusal that ends makes room for the next one to wait.
  held[5].reset();
  EXPECT_EQ(pacing.refused(ip("192.0.2.7"), t).verdict(), Verdict::pause);
  EXPECT_EQ(pacing.refused(ip("192.0.2.7"), t).verdict(), Verdict::pause)
      << "the one just before ended with its ticket";
}

TEST(RefusalPacing, TheCountFadesWithinSeconds) {
  RefusalPacing pacing(options(5));
  auto t = RefusalPacing::Clock::now();
  for (int i = 0; i < 20; ++i) (void)pacing.refused(ip("2001:db8::1"), t);
  EXPECT_EQ(pacing.refused(ip("2001:db8::1"), t).verdict(), Verdict::pause);
  // About 21 refusals' worth fades below 4 within two seconds.
  t += 2s;
  EXPECT_EQ(pacing.refused(ip("2001:db8::1"), t).verdict(), Verdict::answer);
  // Refused at the rate, steadily: about five a second stay answered at once.
  std::optional<Verdict> worst;
  for (int i = 0; i < 50; ++i) {
    t += 250ms;
    const auto v = pacing.refused(ip("2001:db8::1"), t).verdict();
    if (v != Verdict::answer) worst = v;
  }
  EXPECT_FALSE(worst.has_value());
}

TEST(RefusalPacing, AddressesAreTheClientsOwnOrTheirIpv6Network) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "::192.0.2.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(RefusalPacing::keyOf(ip(c.a)) == RefusalPacing::keyOf(ip(c.b)), c.same);
  }
}

TEST(RefusalPacing, TheTableStaysWithinItsBound) {
  RefusalPacing pacing(options(1, 64, 8));
  auto t = RefusalPacing::Clock::now();
  // Hot addresses fill the table; a newcomer is then not paced, however often refused.
  for (int a = 0; a < 8; ++a) {
    const auto peer = ip(("198.51.100." + std::to_string(a)).c_str());
    for (int i = 0; i < 3; ++i) (void)pacing.refused(peer, t);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pacing.refused(ip("203.0.113.1"), t).verdict(), Verdict::answer);
  }
  EXPECT_EQ(pacing.remembered(), 8u);
  // Once they have gone quiet, they are forgotten for newcomers.
  t += 10s;
  (void)pacing.refused(ip("203.0.113.1"), t);
  (void)pacing.refused(ip("203.0.113.1"), t);
  EXPECT_EQ(pacing.refused(ip("203.0.113.1"), t).verdict(), Verdict::pause);
  EXPECT_EQ(pacing.remembered(), 1u);
}

}  // namespace
