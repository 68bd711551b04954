// The settings table: its range check, and the README's configuration table listing the
// same keys.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "kestosrv/config/config.hpp"
#include "kestosrv/config/schema.hpp"

namespace {

using kestosrv::config::Config;
using kestosrv::config::kSettings;
using kestosrv::config::readInt;
using kestosrv::config::Setting;
using kestosrv::config::SettingKind;

TEST(SettingsSchema, ReadIntKeepsValuesInRangeAndFallsBackOtherwise) {
  constexpr Setting setting{"probes", SettingKind::integer, 1, 127, "probes"};
  constexpr std::int64_t kFallback = 3;
  const struct {
    const char* name;
    nlohmann::json value;
    std::int64_t want;
  } cases[] = {
      {"minimum", 1, 1},
      {"maximum", 127, 127},
      {"text within the range", "64", 64},
      {"below the minimum", 0, kFallback},
      {"negative", -5, kFallback},
      {"above the maximum", 128, kFallback},
      {"beyond 64 bits", "99999999999999999999", kFallback},
      {"not an integer", "many", kFallback},
      {"wrong type", nlohmann::json::array(), kFallback},
  };
  for (const auto& c : cases) {
    Config config;
    config.addLayer({{"probes", c.value}});
    EXPECT_EQ(readInt(config, setting, kFallback), c.want) << c.name;
  }
  EXPECT_EQ(readInt(Config{}, setting, kFallback), kFallback) << "missing";
}

TEST(SettingsSchema, EveryKeyOnceWithAUsableRange) {
  std::set<std::string> keys;
  for (const auto& s : kSettings) {
    EXPECT_TRUE(keys.insert(std::string(s.key)).second) << s.key << " twice";
    if (s.kind == SettingKind::integer) {
      EXPECT_LE(s.min, s.max) << s.key;
      EXPECT_FALSE(s.unit.empty()) << s.key;
    }
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The keys named in the first column of the table under "## Configuration".
std::set<std::string> documentedKeys(const std::string& readme) {
  std::set<std::string> keys;
  const auto from = readme.find("\n## Configuration\n");
  if (from == std::string::npos) return keys;
  std::istringstream lines(readme.substr(from + 1));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line) && !line.starts_with("#")) {
    if (!line.starts_with("| `")) continue;
    const auto cellEnd = line.find('|', 1);
    const std::string cell = line.substr(1, cellEnd - 1);
    for (std::size_t open = cell.find('`'); open != std::string::npos;) {
      const auto close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      keys.insert(cell.substr(open + 1, close - open - 1));
      open = cell.find('`', close + 1);
    }
  }
  return keys;
}

TEST(SettingsSchema, ReadmeTableListsTheSameKeys) {
  const auto documented =
      documentedKeys(readFile(std::filesystem::path(KESTO_SOURCE_DIR) / "README.md"));
  ASSERT_FALSE(documented.empty()) << "no configuration table found in README.md";
  std::set<std::string> schema;
  for (const auto& s : kSettings) schema.insert(std::string(s.key));
  for (const auto& key : schema) EXPECT_TRUE(documented.contains(key)) << key << " undocumented";
  for (const auto& key : documented) EXPECT_TRUE(schema.contains(key)) << key << " not a setting";
}

}  // namespace
