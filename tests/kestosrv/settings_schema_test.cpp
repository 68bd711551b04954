// The settings table: its range check and readers, and the README's configuration table
// agreeing with it: the same keys, defaults, ranges and units.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestosrv/config/config.hpp"
#include "kestosrv/config/schema.hpp"

namespace {

using kestosrv::config::Config;
using kestosrv::config::kSettings;
using kestosrv::config::readInt;
using kestosrv::config::Setting;
using kestosrv::config::SettingKind;

TEST(SettingsSchema, ReadIntKeepsValuesInRangeAndFallsBackOtherwise) {
  constexpr std::int64_t kFallback = 3;
  constexpr Setting setting =
      kestosrv::config::integerRow("probes", kFallback, 1, 127, "probes", "probes sent");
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
    EXPECT_EQ(readInt(config, setting), c.want) << c.name;
  }
  EXPECT_EQ(readInt(Config{}, setting), kFallback) << "missing";
}

// The text and true/false readers take the table's default for a missing value or one of
// another type, as the integer reader does.
TEST(SettingsSchema, TextAndBooleanReadersFallBackToTheDefault) {
  constexpr Setting text = kestosrv::config::textRow("name", "dflt", "a name");
  constexpr Setting flag = kestosrv::config::booleanRow("flag", true, "a flag");
  const struct {
    const char* name;
    nlohmann::json layer;
    std::string text;
    bool flag;
  } cases[] = {
      {"missing", nlohmann::json::object(), "dflt", true},
      {"set", {{"name", "given"}, {"flag", "false"}}, "given", false},
      {"empty text is a value", {{"name", ""}, {"flag", false}}, "", false},
      {"another type", {{"name", 5}, {"flag", "maybe"}}, "dflt", true},
  };
  for (const auto& c : cases) {
    Config config;
    config.addLayer(c.layer);
    EXPECT_EQ(kestosrv::config::readText(config, text), c.text) << c.name;
    EXPECT_EQ(kestosrv::config::readText(config, text, "other"),
              c.layer.contains("name") && c.layer["name"].is_string() ? c.text : "other")
        << c.name;
    EXPECT_EQ(kestosrv::config::readBool(config, flag), c.flag) << c.name;
  }
}

TEST(SettingsSchema, EveryKeyOnceWithAUsableRangeAndDefault) {
  std::set<std::string> keys;
  for (const auto& s : kSettings) {
    EXPECT_TRUE(keys.insert(std::string(s.key)).second) << s.key << " twice";
    EXPECT_FALSE(s.meaning.empty()) << s.key;
    if (s.kind == SettingKind::integer) {
      EXPECT_LE(s.min, s.max) << s.key;
      // A default the range refuses would be a value the setting cannot be given.
      EXPECT_GE(s.defaultInt, s.min) << s.key;
      EXPECT_LE(s.defaultInt, s.max) << s.key;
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

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

std::vector<std::string> split(std::string_view s, std::string_view separator) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = s.find(separator);
    parts.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + separator.size());
  }
}

// What the README says of one key: its row's default, range and meaning cells, taken
// apart for the key when a row names several ("`60`, `10`, `3`").
struct Documented {
  std::optional<std::string> value;  // the default when given as a value; nullopt: prose
  std::string range;
  std::string meaning;
};

// "`a`, `b`": the values; anything else (prose, or prose around a value) is not.
std::optional<std::vector<std::string>> codeValues(const std::string& cell) {
  std::vector<std::string> values;
  for (const auto& part : split(cell, ", ")) {
    if (part.size() < 2 || part.front() != '`' || part.back() != '`' ||
        part.find('`', 1) != part.size() - 1)
      return std::nullopt;
    values.push_back(part.substr(1, part.size() - 2));
  }
  return values;
}

// The table under "## Configuration", by key, in the README's order of keys. The first row
// that cannot be taken apart ends the reading, described in `errors`.
std::vector<std::pair<std::string, Documented>> documentedSettings(const std::string& readme,
                                                                   std::string& errors) {
  std::vector<std::pair<std::string, Documented>> out;
  const auto from = readme.find("\n## Configuration\n");
  if (from == std::string::npos) return out;
  std::istringstream lines(readme.substr(from + 1));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line) && !line.starts_with("#")) {
    if (!line.starts_with("| `")) continue;
    const auto cells = split(std::string_view(line).substr(1, line.size() - 2), "|");
    if (cells.size() != 4) {
      errors = "a row without its four cells: " + line;
      return out;
    }
    const auto keys = codeValues(cells[0]);
    const auto values = codeValues(cells[1]);
    const auto ranges = cells[2].empty() ? std::vector<std::string>{""} : split(cells[2], ", ");
    if (!keys) {
      errors = "a key cell that is not a list of keys: " + cells[0];
      return out;
    }
    const auto pick = [&](const std::vector<std::string>& v, std::size_t i) {
      return v.size() == keys->size() ? v[i] : v.front();
    };
    for (std::size_t i = 0; i < keys->size(); ++i) {
      Documented d;
      if (values) d.value = pick(*values, i);
      d.range = pick(ranges, i);
      d.meaning = cells[3];
      out.emplace_back((*keys)[i], std::move(d));
    }
  }
  return out;
}

std::string rangeText(const Setting& s) {
  if (s.kind != SettingKind::integer) return "";
  if (s.min == kestosrv::config::kNoMinimum && s.max == kestosrv::config::kNoMaximum) return "any";
  if (s.max == kestosrv::config::kNoMaximum) return std::to_string(s.min) + " or more";
  return std::to_string(s.min) + " to " + std::to_string(s.max);
}

// The default as the README writes it; nullopt where it has no value of its own (empty
// text, no key pairs), which the README describes in words.
std::optional<std::string> defaultText(const Setting& s) {
  switch (s.kind) {
    case SettingKind::integer:
      return std::to_string(s.defaultInt);
    case SettingKind::boolean:
      return s.defaultBool ? "true" : "false";
    case SettingKind::text:
      if (s.defaultText.empty()) return std::nullopt;
      return std::string(s.defaultText);
    case SettingKind::keyPairs:
      return std::nullopt;
  }
  return std::nullopt;
}

bool containsWord(const std::string& text, std::string_view word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto end = at + word.size();
    const bool starts = at == 0 || !std::isalpha(static_cast<unsigned char>(text[at - 1]));
    const bool ends = end == text.size() || !std::isalpha(static_cast<unsigned char>(text[end]));
    if (starts && ends) return true;
  }
  return false;
}

std::string shown(const std::optional<std::string>& value) {
  return value ? "`" + *value + "`" : "no value (words)";
}

// The first key, in the table's order and then the README's, on which the two disagree,
// and how; empty when they agree.
std::string firstDifference(std::span<const Setting> schema, const std::string& readme) {
  std::string errors;
  const auto documented = documentedSettings(readme, errors);
  if (!errors.empty()) return errors;
  if (documented.empty()) return "no configuration table found";
  std::map<std::string, const Documented*> byKey;
  for (const auto& [key, d] : documented) {
    if (!byKey.emplace(key, &d).second) return key + ": documented twice";
  }
  for (const auto& s : schema) {
    const std::string key(s.key);
    const auto it = byKey.find(key);
    if (it == byKey.end()) return key + ": not in the README";
    const Documented& d = *it->second;
    if (d.value != defaultText(s))
      return key + ": default " + shown(d.value) + " in the README, " + shown(defaultText(s)) +
             " in the code";
    if (d.range != rangeText(s))
      return key + ": range \"" + d.range + "\" in the README, \"" + rangeText(s) +
             "\" in the code";
    if (!s.unit.empty() && !containsWord(d.meaning, s.unit))
      return key + ": the README does not give its unit, " + std::string(s.unit);
  }
  for (const auto& [key, d] : documented) {
    bool known = false;
    for (const auto& s : schema) known = known || s.key == key;
    if (!known) return key + ": in the README but not a setting";
  }
  return "";
}

TEST(SettingsSchema, ReadmeTableAgreesWithTheSchema) {
  const auto readme = readFile(std::filesystem::path(KESTO_SOURCE_DIR) / "README.md");
  const auto difference = firstDifference(kSettings, readme);
  EXPECT_EQ(difference, "") << "README.md's configuration table and kSettings differ";
}

// The comparison itself, on small tables: each kind of disagreement names the first key
// that differs.
TEST(SettingsSchema, ReadmeComparisonNamesTheFirstKeyThatDiffers) {
  using kestosrv::config::booleanRow;
  using kestosrv::config::integerRow;
  using kestosrv::config::keyPairsRow;
  using kestosrv::config::kNoMaximum;
  using kestosrv::config::textRow;
  constexpr Setting schema[] = {
      integerRow("waittime", 30, 1, 600, "seconds", "wait"),
      integerRow("probeidle", 60, 1, 99, "seconds", "idle"),
      integerRow("probecount", 3, 0, kNoMaximum, "probes", "count"),
      textRow("host", "localhost", "host"),
      textRow("cafile", "", "CA"),
      booleanRow("publish", true, "publish"),
      keyPairsRow("oldkeys", "old keys"),
  };
  const std::string head =
      "# x\n\n## Configuration\n\n| Key | Default | Range | Meaning |\n|---|---|---|---|\n";
  const std::string tail =
      "| `publish` | `true` | | whether |\n"
      "| `oldkeys` | none | | earlier keys |\n"
      "\n## Next\n| `ignored` | `1` | | after the section |\n";
  const std::string wait = "| `waittime` | `30` | 1 to 600 | seconds to wait |\n";
  const std::string probes =
      "| `probeidle`, `probecount` | `60`, `3` | 1 to 99, 0 or more | seconds idle, "
      "probes sent |\n";
  const std::string hosts =
      "| `host` | `localhost` |  | host |\n"
      "| `cafile` | the system's | | CA file |\n";
  const struct {
    const char* name;
    std::string rows;
    std::string firstKey;  // empty: they agree
  } cases[] = {
      {"agreeing", wait + probes + hosts, ""},
      {"another default", "| `waittime` | `31` | 1 to 600 | seconds |\n" + probes + hosts,
       "waittime"},
      {"a default in words", "| `waittime` | thirty | 1 to 600 | seconds |\n" + probes + hosts,
       "waittime"},
      {"another range", "| `waittime` | `30` | 1 or more | seconds |\n" + probes + hosts,
       "waittime"},
      {"another unit", "| `waittime` | `30` | 1 to 600 | milliseconds |\n" + probes + hosts,
       "waittime"},
      {"the second key of a row",
       wait + "| `probeidle`, `probecount` | `60`, `4` | 1 to 99, 0 or more | seconds, probes |\n" +
           hosts,
       "probecount"},
      {"one range for a row",
       wait + "| `probeidle`, `probecount` | `60`, `3` | 1 to 99 | seconds, probes |\n" + hosts,
       "probecount"},
      {"the table's order decides",
       "| `probeidle`, `probecount` | `6`, `3` | 1 to 99, 0 or more | seconds, probes |\n"
       "| `waittime` | `1` | 1 to 600 | seconds |\n" +
           hosts,
       "waittime"},
      {"a key left out", probes + hosts, "waittime"},
      {"a key the schema lacks", wait + probes + hosts + "| `extra` | `1` | | more |\n", "extra"},
      {"a value for empty text",
       wait + probes + "| `host` | `localhost` | | host |\n| `cafile` | `x` | | CA file |\n",
       "cafile"},
      {"a range for text",
       wait + probes + "| `host` | `localhost` | any | host |\n| `cafile` | none | | CA |\n",
       "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto difference = firstDifference(schema, head + c.rows + tail);
    if (c.firstKey.empty()) {
      EXPECT_EQ(difference, "");
    } else {
      EXPECT_TRUE(difference.starts_with(c.firstKey + ":")) << difference;
    }
  }
}

}  // namespace
