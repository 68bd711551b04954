// Reading whether a store refuses writes for memory from its INFO memory section. The
// texts are cut from redis-server 7.0's own replies.

#include "vevuzezu/server/store/memory_info.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vevuzezu::server {
namespace {

// Builds an INFO memory section with CRLF line ends around the figures given. The two _human lines
// are fixed and don't follow the arguments, so only the exact byte counts can decide a case. They
// also begin with the names of the real fields, so a lookup by bare prefix could read the wrong
// line.
std::string info(const std::string& used, const std::string& max, const std::string& policy,
                 const std::string& notCounted = "0") {
  return "# Memory\r\nused_memory:" + used + "\r\nused_memory_human:2.05M\r\nmaxmemory:" + max +
         "\r\nmaxmemory_human:2.00M\r\nmaxmemory_policy:" + policy +
         "\r\nmem_not_counted_for_evict:" + notCounted + "\r\nlazyfree_pending_objects:0\r\n";
}

TEST(MemoryInfo, FullOnlyOverTheLimitWithAPolicyThatDoesNotMakeRoom) {
  const struct {
    const char* name;
    std::string text;
    bool full;
  } cases[] = {
      {"no limit", info("2146152", "0", "noeviction"), false},
      {"under the limit", info("2000000", "2097152", "noeviction"), false},
      {"at the limit", info("2097152", "2097152", "noeviction"), false},
      {"over, noeviction", info("2146152", "2097152", "noeviction"), true},
      {"over, volatile-lru", info("2146152", "2097152", "volatile-lru"), true},
      {"over, allkeys-lru", info("2146152", "2097152", "allkeys-lru"), false},
      {"over only by buffers not counted", info("2146152", "2097152", "noeviction", "60000"),
       false},
  };
  // The last case shows the subtraction: 2146152 - 60000 = 2086152, which is under 2097152, so
  // writes still pass. volatile-lru counts as refusing because it evicts only keys that carry an
  // expiry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseMemoryInfo(c.text);
    ASSERT_TRUE(m.ok()) << m.error().what();
    EXPECT_EQ(m->refusesWrites(), c.full);
  }
}

// A missing maxmemory must not be read as 0, since 0 means no limit.
TEST(MemoryInfo, ReplyWithoutTheFiguresIsAnError) {
  for (const char* text : {"", "# Memory\r\nused_memory:12\r\n", "used_memory:x\r\nmaxmemory:0\r\n",
                           "used_memory:12\r\nmaxmemory:\r\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseMemoryInfo(text).ok());
  }
}

}  // namespace
}  // namespace vevuzezu::server
