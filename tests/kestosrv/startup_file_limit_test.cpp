// The open-file limit: the soft limit is raised to the hard one, and the figure returned
// is the one in force.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "kestosrv/startup/file_limit.hpp"

namespace {

rlimit current() {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  return l;
}

TEST(StartupFileLimit, SoftLimitIsRaisedToTheHardOne) {
  const rlimit before = current();
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) {
    GTEST_SKIP() << "needs a finite hard limit of at least 64 open files";
  }
  // Start from a soft limit below the hard one, as most systems do.
  rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = kestosrv::startup::raiseFileLimit();
  const rlimit after = current();
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(after.rlim_cur));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
