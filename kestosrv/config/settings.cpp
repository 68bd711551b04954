#include "kestosrv/config/settings.hpp"

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

Settings readSettings(const Config& config) {
  Settings s;
  s.loglevel = readText(config, textSetting("loglevel"));
  s.listenaddress = readText(config, textSetting("listenaddress"));
  s.listenport = readText(config, textSetting("listenport"));
  s.servername = readText(config, textSetting("servername"));
  s.serverdescription = readText(config, textSetting("serverdescription"));
  s.privatekey = readText(config, textSetting("privatekey"));
  s.publickey = readText(config, textSetting("publickey"));
  s.publishid = readBool(config, boolSetting("publishid"));
  s.storage = readText(config, textSetting("storage"));
  s.invitationtimeout = readInt(config, intSetting("invitationtimeout"));
  return s;
}

std::optional<vevuzezu::log::Level> thresholdFor(std::string_view loglevel) {
  using vevuzezu::log::Level;
  if (loglevel == "debug") return Level::debug;
  if (loglevel == "info") return Level::info;
  if (loglevel == "disabled") return Level::disabled;
  return std::nullopt;
}

}  // namespace kestosrv::config
