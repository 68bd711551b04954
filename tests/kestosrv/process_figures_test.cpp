// Reading the process's figures from /proc: the stat line's parsing (a command name with
// spaces and parentheses of its own, malformed lines) and the live figures of this test.

#include "kestosrv/admin/process_figures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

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
  EXPECT_DOUBLE_EQ(f->startAfterBoot, 1234.56);  // starttime 123456 ticks
}

TEST(ProcessFigures, BootTimeFromTheSystemStat) {
  const struct {
    const char* name;
    std::string text;
    std::int64_t boot;  // 0: refused
  } cases[] = {
      {"among the other lines", "cpu  1 2 3 4\nintr 5 6\nctxt 99\nbtime 1766000000\nprocesses 42\n",
       1766000000},
      {"the last line, without a line feed", "ctxt 99\nbtime 1766000001", 1766000001},
      {"none", "cpu  1 2 3 4\nctxt 99\n", 0},
      {"not a number", "btime soon\n", 0},
      {"a longer key is another key", "btimes 5\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boot = kestosrv::admin::parseBootTime(c.text);
    if (c.boot == 0) {
      ASSERT_FALSE(boot.ok());
      EXPECT_EQ(boot.error().what().rfind("parsing system stat: ", 0), 0u);
    } else {
      ASSERT_TRUE(boot.ok()) << boot.error().what();
      EXPECT_EQ(*boot, c.boot);
    }
  }
}

// Taken while this program starts, before main: the process began a moment before.
const auto kLaunched = std::chrono::system_clock::now();

TEST(ProcessFigures, StartTimeIsWhenThisProcessBegan) {
  const auto f = readProcessFigures();
  ASSERT_TRUE(f.ok()) << f.error().what();
  const double launched = std::chrono::duration<double>(kLaunched.time_since_epoch()).count();
  // The kernel counts in clock ticks from a boot time given in whole seconds.
  EXPECT_LE(f->startTime, launched + 1.0);
  EXPECT_GE(f->startTime, launched - 10.0);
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
