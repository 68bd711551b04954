// The HTTP and WebSocket settings as the configuration gives them: whole seconds and
// bytes, and every value that would disable a bound (zero, negative, not a number,
// absurd) falling back to the default rather than to no bound at all.

#include "kestosrv/config/http_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using kestosrv::config::Config;

Config layer(nlohmann::json values) {
  Config config;
  config.addLayer(std::move(values));
  return config;
}

TEST(HttpSettings, DefaultsAndValues) {
  const auto d = kestosrv::config::readHttpOptions(Config());
  EXPECT_EQ(d.headTimeout, 10s);
  EXPECT_EQ(d.bodyTimeout, 30s);
  EXPECT_EQ(d.idleTimeout, 75s);
  EXPECT_EQ(d.writeTimeout, 30s);
  EXPECT_EQ(d.headerLimit, 16u << 10);
  ASSERT_NE(d.connections, nullptr);
  EXPECT_EQ(d.connections->max(), kestosrv::http::defaultConnectionLimit());

  // Environment values arrive as text, file values as numbers.
  const auto o = kestosrv::config::readHttpOptions(layer({{"headtimeout", "1"},
                                                          {"bodytimeout", 2},
                                                          {"idletimeout", "3"},
                                                          {"writetimeout", 4.9},
                                                          {"maxconnections", "5"}}));
  EXPECT_EQ(o.headTimeout, 1s);
  EXPECT_EQ(o.bodyTimeout, 2s);
  EXPECT_EQ(o.idleTimeout, 3s);
  EXPECT_EQ(o.writeTimeout, 4s);
  EXPECT_EQ(o.connections->max(), 5u);

  const auto w = kestosrv::config::readWebSocketOptions(
      layer({{"wsmessagelimit", "1000"}, {"writetimeout", "7"}}));
  EXPECT_EQ(w.messageLimit, 1000u);
  EXPECT_EQ(w.writeTimeout, 7s);
  EXPECT_EQ(kestosrv::config::readWebSocketOptions(Config()).messageLimit, 1u << 20);
}

TEST(HttpSettings, ValuesThatWouldLiftABoundGiveTheDefault) {
  for (const nlohmann::json& bad : {nlohmann::json("0"), nlohmann::json(-5), nlohmann::json("x"),
                                    nlohmann::json(true), nlohmann::json("100000000")}) {
    SCOPED_TRACE(bad.dump());
    const auto config = layer({{"headtimeout", bad},
                               {"idletimeout", bad},
                               {"maxconnections", bad == "100000000" ? nlohmann::json("0") : bad},
                               {"wsmessagelimit", bad == "100000000" ? nlohmann::json("0") : bad}});
    const auto o = kestosrv::config::readHttpOptions(config);
    EXPECT_EQ(o.headTimeout, 10s);
    EXPECT_EQ(o.idleTimeout, 75s);
    EXPECT_EQ(o.connections->max(), kestosrv::http::defaultConnectionLimit());
    EXPECT_EQ(kestosrv::config::readWebSocketOptions(config).messageLimit, 1u << 20);
  }
}

// The body rate is a bound that 0 turns off on purpose; what is not a rate gives the
// default.
TEST(HttpSettings, MinimumBodyRate) {
  const struct {
    nlohmann::json value;
    std::uint64_t rate;
  } cases[] = {{nullptr, 1024}, {"2048", 2048}, {512, 512},  {"0", 0},
               {-5, 1024},      {"x", 1024},    {true, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto config = c.value.is_null() ? Config() : layer({{"minbodyrate", c.value}});
    EXPECT_EQ(kestosrv::config::readHttpOptions(config).minBodyRate, c.rate);
  }
}

}  // namespace
