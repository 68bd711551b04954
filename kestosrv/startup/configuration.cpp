/*
 * Gathers the configuration from the environment and up to two JSON files, then settles which key
 * pair, name and description the server starts with. Loading comes first, because it records which
 * file was read and what that file held. The identity step relies on that record: it returns
 * configured keys as they are, or generates a pair and writes it to the recorded file, falling
 * back to the local path when nothing was loaded.
 */
#include "kestosrv/startup/configuration.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kestosrv/config/config_document.hpp"
#include "kestosrv/config/layers.hpp"

namespace kestosrv::startup {

LoadedConfig loadConfiguration(const ConfigSources& sources, const vevuzezu::log::Logger& log) {
  LoadedConfig loaded;
  // Layers are added from strongest to weakest, so the environment has to go in before either
  // file.
  loaded.config.addLayer(config::environmentLayer(sources.environment));

  auto system = config::loadFileLayer(sources.systemFile);
  if (system) {
    log.info("Config file found : " + sources.systemFile.string());
    loaded.configFile = sources.systemFile;
    // This is a copy because the document itself is moved into the layers below, while
    // establishIdentity still needs the content.
    loaded.configFileContent = system;
  }
  auto local = config::loadFileLayer(sources.localFile);
  if (local) {
    log.info("Local config file found " + sources.localFile.string() + ", overriding default file");
    // Overwrites what the system file recorded, so with both files present a generated key goes to
    // the local one.
    loaded.configFile = sources.localFile;
    loaded.configFileContent = local;
  }
  if (!system && !local) log.info("No config file found, using env");

  // The local file sits above the system file: it is the one that overrides.
  if (local) loaded.config.addLayer(std::move(*local));
  if (system) loaded.config.addLayer(std::move(*system));
  return loaded;
}

vevuzezu::Result<ServerProfile> establishIdentity(const config::Settings& settings,
                                                  LoadedConfig& loaded,
                                                  const ConfigSources& sources,
                                                  const KeyGenerator& generate,
                                                  const vevuzezu::log::Logger& log) {
  // One key without the other counts as no pair, and a new one is generated.
  if (!settings.privatekey.empty() && !settings.publickey.empty()) {
    ServerProfile profile;
    profile.ServerName = settings.servername;
    profile.ServerDesc = settings.serverdescription;
    profile.ServerKp.Public = settings.publickey;
    profile.ServerKp.Private = settings.privatekey;
    return profile;
  }

  if (!loaded.configFile) {
    // Any failure other than an interruption shows up when the file is written.
    while (::mkdir(sources.localDir.c_str(), 0700) != 0 && errno == EINTR) {
    }
    // The content stays empty here, so documentFor is given no earlier document to start from.
    loaded.configFile = sources.localFile;
  }
  const std::filesystem::path& file = *loaded.configFile;
  log.warn("No valid config found : generating server Identity in " + file.string());

  auto keys = generate();
  if (!keys) return std::move(keys).error();

  ServerProfile profile;
  profile.ServerKp = std::move(*keys);
  profile.ServerName = std::string(config::kPlaceholderName);
  profile.ServerDesc = std::string(config::kPlaceholderDescription);

  const auto text =
      config::renderDocument(config::documentFor(loaded.configFileContent, profile.ServerKp));
  if (auto written = config::writeDocumentFile(file, text); !written) {
    log.error(written.error().what());
  }
  return profile;
}

}  // namespace kestosrv::startup
