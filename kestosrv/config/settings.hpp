#pragma once
// The server's ten configuration keys, read once at start with their typed getters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestosrv/config/config.hpp"
#include "vevuzezu/log/logger.hpp"

namespace kestosrv::config {

// The defaults are the settings table's (schema.hpp); readSettings fills in every member.
struct Settings {
  std::string loglevel;
  std::string listenaddress;
  std::string listenport;
  std::string servername;
  std::string serverdescription;
  std::string privatekey;  // the server's secret key text: never log it
  std::string publickey;
  bool publishid = false;
  std::string storage;                 // may hold a password: log redactStorage()
  std::int64_t invitationtimeout = 0;  // milliseconds, handed to the router unchanged
};

Settings readSettings(const Config& config);

// The threshold a "loglevel" value selects, compared exactly: "debug", "info" or
// "disabled". Any other value selects nothing (the initial threshold stays).
std::optional<vevuzezu::log::Level> thresholdFor(std::string_view loglevel);

}  // namespace kestosrv::config
