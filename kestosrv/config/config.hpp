#pragma once
// The layered configuration: an ordered stack of JSON objects, highest precedence first.
// A key is a dotted path ("a.b"); the first layer in which the whole path leads to a value
// supplies it, whatever its type, so each key's value comes whole from one layer. The
// typed getters then fall back to their default when that value has an unusable type.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestosrv::config {

class Config {
 public:
  // Adds a layer below every layer added so far. `layer` must be a JSON object.
  void addLayer(nlohmann::json layer);

  // The value of the first layer holding the whole path, or nullptr when none does.
  const nlohmann::json* lookup(std::string_view key) const;

  // Text values only; any other type, or no value, gives `fallback`.
  std::string getString(std::string_view key, std::string_view fallback) const;
  // JSON true/false as is; text "1", "t", "T", "TRUE", "true", "True" and their false
  // counterparts; anything else gives `fallback`.
  bool getBool(std::string_view key, bool fallback) const;
  // Text as a base-10 signed 64-bit integer (optional sign, nothing else); a JSON number
  // truncated toward zero; anything else, or a number outside the range, gives `fallback`.
  std::int64_t getInt64(std::string_view key, std::int64_t fallback) const;

 private:
  std::vector<nlohmann::json> layers_;
};

// Parsing rules of the getters, usable on their own.
std::optional<bool> parseBoolText(std::string_view text);
std::optional<std::int64_t> parseInt64Text(std::string_view text);

}  // namespace kestosrv::config
