// "metricsaddress" and "metricsport": defaults, the empty port that turns the listener
// off, and values of the wrong type.

#include "kestosrv/config/admin_settings.hpp"

#include <gtest/gtest.h>

namespace {

using kestosrv::config::Config;
using kestosrv::config::readAdminAddress;

// Each row of the table becomes the only layer of a fresh Config, and readAdminAddress turns it
// into an optional host and port: no value when the port is the empty string, otherwise text with
// defaults filled in. The second test stacks two layers to show which one decides.
TEST(AdminSettings, AddressAndPort) {
  const struct {
    const char* name;
    nlohmann::json layer;
    bool on;
    std::string host;
    std::string port;
  } cases[] = {
      {"defaults", nlohmann::json::object(), true, "localhost", "9464"},
      {"both set",
       {{"metricsaddress", "0.0.0.0"}, {"metricsport", "9100"}},
       true,
       "0.0.0.0",
       "9100"},
      {"an empty port turns it off", {{"metricsport", ""}, {"metricsaddress", "x"}}, false, "", ""},
      {"an empty address means every address", {{"metricsaddress", ""}}, true, "", "9464"},
      {"a number is not text: the default", {{"metricsport", 9100}}, true, "localhost", "9464"},
      {"null is no value: the default", {{"metricsport", nullptr}}, true, "localhost", "9464"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    const auto address = readAdminAddress(config);
    ASSERT_EQ(address.has_value(), c.on);
    // Rows that expect no address leave host and port empty, and those are not compared.
    if (address) {
      EXPECT_EQ(address->host, c.host);
      EXPECT_EQ(address->port, c.port);
    }
  }
}

TEST(AdminSettings, AnEmptyPortInAHigherLayerWins) {
  Config config;
  config.addLayer({{"metricsport", ""}});
  // The layer added first takes precedence: its "" counts as a set value, so 9100 is not used.
  config.addLayer({{"metricsport", "9100"}});
  EXPECT_FALSE(readAdminAddress(config).has_value());
}

}  // namespace
