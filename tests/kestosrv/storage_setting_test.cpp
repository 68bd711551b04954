// The "storage" setting: one server ("redis://host:port") or the seed nodes of a Redis
// Cluster ("redis-cluster://host:port[,host:port...]").

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestosrv/config/settings.hpp"

namespace kestosrv::config {
namespace {

TEST(StorageSetting, ClusterSchemeGivesTheSeedsAndNoServerAddress) {
  const struct {
    const char* storage;
    std::optional<std::string> seeds;
    const char* address;
  } cases[] = {
      {"redis-cluster://127.0.0.1:7000", "127.0.0.1:7000", ""},
      {"redis-cluster://a:7000,b:7001,[::1]:7002", "a:7000,b:7001,[::1]:7002", ""},
      // Empty: still cluster mode, so the store client refuses it instead of quietly
      // using one server on localhost.
      {"redis-cluster://", "", ""},
      {"REDIS-CLUSTER://a:1", std::nullopt, ""},
      {"redis://localhost:6379", std::nullopt, "localhost:6379"},
      {"redis://a:1,b:2", std::nullopt, "a:1,b:2"},
      {"a:7000,b:7001", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    EXPECT_EQ(storeClusterSeeds(c.storage), c.seeds);
    EXPECT_EQ(storeAddress(c.storage), c.address);
  }
}

}  // namespace
}  // namespace kestosrv::config
