#include "kestosrv/config/envelope_settings.hpp"

#include <string>

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {
namespace {

using vevuzezu::Error;
using vevuzezu::KeyPair;

constexpr const Setting& kPreviousKeys = setting("previouskeys");

Error previousKeysError(const std::string& text) {
  return Error(std::string(kPreviousKeys.key) + ": " + text);
}

std::string entryName(std::size_t index) { return "entry " + std::to_string(index + 1); }

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

vevuzezu::Result<std::vector<KeyPair>> pairsFromList(const nlohmann::json& list) {
  std::vector<KeyPair> pairs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    const auto text = [&](const char* member) -> std::string {
      if (!entry.is_object()) return {};
      const auto it = entry.find(member);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    KeyPair pair;
    pair.Public = text("publickey");
    pair.Private = text("privatekey");
    if (pair.Public.empty() || pair.Private.empty())
      return previousKeysError(entryName(i) +
                               ": not an object with the key texts publickey and privatekey");
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

vevuzezu::Result<std::vector<KeyPair>> pairsFromText(std::string_view text) {
  std::vector<KeyPair> pairs;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && isSeparator(text[pos])) ++pos;
    if (pos == text.size()) return pairs;
    std::size_t end = pos;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    const std::string_view entry = text.substr(pos, end - pos);
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size() ||
        entry.find(':', colon + 1) != std::string_view::npos)
      return previousKeysError(entryName(pairs.size()) + ": not <publickey>:<privatekey>");
    KeyPair pair;
    pair.Public = std::string(entry.substr(0, colon));
    pair.Private = std::string(entry.substr(colon + 1));
    pairs.push_back(std::move(pair));
    pos = end;
  }
}

}  // namespace

std::uint64_t bodyLimitSetting(const Config& config) {
  return static_cast<std::uint64_t>(readInt(config, intSetting("bodylimit")));
}

std::uint64_t plaintextLimitSetting(const Config& config, std::uint64_t bodyLimit) {
  const auto limit = readInt(config, intSetting("plaintextlimit"));
  return limit == 0 ? bodyLimit : static_cast<std::uint64_t>(limit);
}

std::uint64_t keyTextLimitSetting(const Config& config) {
  return static_cast<std::uint64_t>(readInt(config, intSetting("keytextlimit")));
}

vevuzezu::Result<std::vector<vevuzezu::KeyPair>> previousKeysSetting(const Config& config) {
  const nlohmann::json* value = config.lookup(kPreviousKeys.key);
  if (value == nullptr || value->is_null()) return std::vector<KeyPair>();
  if (value->is_array()) return pairsFromList(*value);
  if (value->is_string()) return pairsFromText(value->get_ref<const std::string&>());
  return previousKeysError(
      "neither a list of key pairs nor a text of <publickey>:<privatekey> entries");
}

}  // namespace kestosrv::config
