// The envelope's bound settings: the plaintext bound (its own value when usable, the body
// limit otherwise) and the key text bound.

#include "kestosrv/config/envelope_settings.hpp"

#include <gtest/gtest.h>

namespace kestosrv::config {
namespace {

using nlohmann::json;

TEST(EnvelopeSettings, PlaintextLimitFallsBackToTheBodyLimit) {
  constexpr std::uint64_t kBody = 5000;
  const struct {
    const char* name;
    json layer;
    std::uint64_t expected;
  } cases[] = {
      {"missing", json::object(), kBody},
      {"text", json{{"plaintextlimit", "1024"}}, 1024},
      {"number", json{{"plaintextlimit", 70000000}}, 70000000},
      {"zero", json{{"plaintextlimit", "0"}}, kBody},
      {"negative", json{{"plaintextlimit", "-5"}}, kBody},
      {"not a number", json{{"plaintextlimit", "lots"}}, kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    EXPECT_EQ(plaintextLimitSetting(config, kBody), c.expected);
  }
}

TEST(EnvelopeSettings, KeyTextLimitDefaultsTo16KiB) {
  const struct {
    const char* name;
    json layer;
    std::uint64_t expected;
  } cases[] = {
      {"missing", json::object(), 16384},
      {"text", json{{"keytextlimit", "4096"}}, 4096},
      {"number", json{{"keytextlimit", 65536}}, 65536},
      {"zero", json{{"keytextlimit", "0"}}, 16384},
      {"negative", json{{"keytextlimit", -1}}, 16384},
      {"not a number", json{{"keytextlimit", "big"}}, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    EXPECT_EQ(keyTextLimitSetting(config), c.expected);
  }
}

}  // namespace
}  // namespace kestosrv::config
