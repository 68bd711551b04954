// Parsing the store address as the configuration gives it.

#include <gtest/gtest.h>

#include "vevuzezu/server/store/address.hpp"

namespace vevuzezu::server {
namespace {

TEST(StoreAddress, ParsesOrRejects) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // Empty text selects the default, localhost:6379; any other text needs both host and port. Ports
  // 0 and 65536 lie just outside the accepted range. An IPv6 host needs its brackets, because in
  // ::1:6379 nothing marks which colon starts the port.
  const Case cases[] = {
      {"", true, "localhost", 6379},
      {"127.0.0.1:7000", true, "127.0.0.1", 7000},
      {"redis.local:6380", true, "redis.local", 6380},
      {"[::1]:6379", true, "::1", 6379},
      {"localhost", false, "", 0},
      {"localhost:", false, "", 0},
      {":6379", false, "", 0},
      {"localhost:0", false, "", 0},
      {"localhost:65536", false, "", 0},
      {"localhost:63x9", false, "", 0},
      {"::1:6379", false, "", 0},
      {"[::1]6379", false, "", 0},
      {"[::1:6379", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseStoreAddress(c.text);
    ASSERT_EQ(a.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
    } else {
      EXPECT_NE(a.error().what().find("invalid redis address"), std::string::npos);
    }
  }
}

// The host is held without brackets, as parsing leaves it, so text() has to add them back for the
// result to be parseable again.
TEST(StoreAddress, TextPutsIpv6InBrackets) {
  EXPECT_EQ((StoreAddress{"::1", 6379}.text()), "[::1]:6379");
  EXPECT_EQ((StoreAddress{"127.0.0.1", 1}.text()), "127.0.0.1:1");
}

}  // namespace
}  // namespace vevuzezu::server
