#pragma once
// Start-up's reading of the configuration and its choice of the server's key pair: the
// layers, the ten settings, and the key-generation path that writes a configuration file.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestosrv/config/config.hpp"
#include "kestosrv/config/settings.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::startup {

// Where the layers come from. The defaults are the program's; tests point them elsewhere.
struct ConfigSources {
  std::filesystem::path systemFile = "/etc/kesto/kestosrv.json";
  std::filesystem::path localDir = "./config";
  std::filesystem::path localFile = "./config/kestosrv.json";
  std::vector<std::string> environment;  // "NAME=value" entries
};

struct LoadedConfig {
  config::Config config;  // environment over the local file over the system file
  // The file a key-generation write goes to (the local one when both loaded), and what it
  // decoded to. Both empty when no file loaded.
  std::optional<std::filesystem::path> configFile;
  std::optional<nlohmann::json> configFileContent;
};

// Builds the layers, logging which files were found.
LoadedConfig loadConfiguration(const ConfigSources& sources, const vevuzezu::log::Logger& log);

// What start-up puts into the server identity.
struct ServerProfile {
  std::string ServerName;
  std::string ServerDesc;
  vevuzezu::KeyPair ServerKp;
};

using KeyGenerator = std::function<vevuzezu::Result<vevuzezu::KeyPair>()>;

// The configured key pair when both keys are set; otherwise a new pair from `generate`,
// written into the configuration file (created under sources.localDir when no file
// loaded). Failing to write is logged at error and not returned: the pair then lives in
// memory only. The only error returned is the key generator's, which ends start-up.
vevuzezu::Result<ServerProfile> establishIdentity(const config::Settings& settings,
                                                  LoadedConfig& loaded,
                                                  const ConfigSources& sources,
                                                  const KeyGenerator& generate,
                                                  const vevuzezu::log::Logger& log);

}  // namespace kestosrv::startup
