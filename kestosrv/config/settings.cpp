#include "kestosrv/config/settings.hpp"

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

Settings readSettings(const Config& config) {
  const Settings d;
  Settings s;
  s.loglevel = config.getString("loglevel", d.loglevel);
  s.listenaddress = config.getString("listenaddress", d.listenaddress);
  s.listenport = config.getString("listenport", d.listenport);
  s.servername = config.getString("servername", d.servername);
  s.serverdescription = config.getString("serverdescription", d.serverdescription);
  s.privatekey = config.getString("privatekey", d.privatekey);
  s.publickey = config.getString("publickey", d.publickey);
  s.publishid = config.getBool("publishid", d.publishid);
  s.storage = config.getString("storage", d.storage);
  s.invitationtimeout = readInt(config, intSetting("invitationtimeout"), d.invitationtimeout);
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
