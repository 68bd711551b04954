#include "kestosrv/config/layers.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

extern char** environ;  // NOLINT: POSIX

namespace kestosrv::config {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

namespace {

std::string_view trimName(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Sets `value` at `path` below `root`, turning any non-object on the way into an object:
// of two variables claiming the same place, the later one in the environment wins.
void setPath(nlohmann::json& root, const std::vector<std::string>& path, std::string value) {
  nlohmann::json* node = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    nlohmann::json& child = (*node)[path[i]];
    if (!child.is_object()) child = nlohmann::json::object();
    node = &child;
  }
  (*node)[path.back()] = std::move(value);
}

}  // namespace

nlohmann::json environmentLayer(const std::vector<std::string>& entries) {
  std::string prefix(kEnvPrefix);
  prefix += kEnvSeparator;
  nlohmann::json layer = nlohmann::json::object();
  for (const auto& entry : entries) {
    if (entry.rfind(prefix, 0) != 0) continue;
    const auto eq = entry.find('=');
    const std::string_view name =
        trimName(std::string_view(entry).substr(0, eq == std::string::npos ? entry.size() : eq));
    if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string key(name.substr(prefix.size()));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> path;
    std::size_t start = 0;
    for (;;) {
      const auto sep = key.find(kEnvSeparator, start);
      path.push_back(key.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    setPath(layer, path, eq == std::string::npos ? std::string() : entry.substr(eq + 1));
  }
  return layer;
}

std::optional<nlohmann::json> loadFileLayer(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // operator>> stops after the first complete value, leaving any trailing content unread.
  // Both the parser and the stream report failures by throwing (a directory opens but
  // cannot be read): either way the file counts as absent.
  nlohmann::json value;
  try {
    in >> value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace kestosrv::config
