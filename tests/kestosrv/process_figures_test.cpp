// Reading the process's figures from /proc: the stat line's parsing (a command name with
// spaces and parentheses of its own, malformed lines) and the live figures of this test.

#include "kestosrv/admin/process_figures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using kestosrv::admin::parseProcStat;
using kestosrv::admin::readProcessFigures;

// utime 250, stime 150 ticks; rss 1000 pages.
constexpr const char* kStat =
    "4242 (kesto srv) (x)) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 150 0 0 20 0 9 0 "
    "123456 987654321 1000 18446744073709551615 1 1 0 0 0 0 0 4096 17663 0 0 0 17 1 0 0 0 0 "
    "0\n";

TEST(ProcessFigures, ParsesTheStatLine) {
  const auto f = parseProcStat(kStat, 100, 4096);
  ASSERT_TRUE(f.ok()) << f.error().what();
  EXPECT_DOUBLE_EQ(f->cpuSeconds, 4.0);
  EXPECT_EQ(f->residentBytes, 4096000u);
}

TEST(ProcessFigures, RefusesMalformedLines) {
  const struct {
    const char* name;
    std::string stat;
  } cases[] = {
      {"empty", ""},
      {"no command name", "4242 kestosrv S 1 2 3"},
      {"cut short", "4242 (kestosrv) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 150"},
      {"a letter in utime",
       "4242 (k) S 1 4242 4242 0 -1 4194560 1000 0 0 0 2x0 150 0 0 20 0 9 0 123456 987654321 "
       "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = parseProcStat(c.stat, 100, 4096);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().what().rfind("parsing process stat: ", 0), 0u) << f.error().what();
  }
}

TEST(ProcessFigures, OpenDescriptorsFollowThisProcess) {
  const auto before = readProcessFigures();
  ASSERT_TRUE(before.ok()) << before.error().what();
  EXPECT_GT(before->residentBytes, 0u);
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto after = readProcessFigures();
  ::close(fd);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->openFds, before->openFds + 1);
}

}  // namespace
