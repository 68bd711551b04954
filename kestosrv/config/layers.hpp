#pragma once
// Building the configuration layers: the environment layer and the JSON file layers.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestosrv::config {

// Variables count when their name begins with this prefix followed by the separator "_".
inline constexpr std::string_view kEnvPrefix = "KESTOSRV_";
inline constexpr char kEnvSeparator = '_';

// The process environment as "NAME=value" entries.
std::vector<std::string> processEnvironment();

// The environment layer: for every entry whose name starts with "KESTOSRV__", the name
// (trimmed of spaces, tabs and line feeds) loses the prefix, is lower-cased and split at
// each "_" into a key path; the value is always text. Always an object, possibly empty.
nlohmann::json environmentLayer(const std::vector<std::string>& entries);

// A file layer: the first JSON value of the file, if it is an object; anything after that
// value is ignored. A file that cannot be opened or decoded counts as absent (nullopt).
std::optional<nlohmann::json> loadFileLayer(const std::filesystem::path& path);

}  // namespace kestosrv::config
