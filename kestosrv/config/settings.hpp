#pragma once
// The server's ten configuration keys, read once at start with their typed getters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestosrv/config/config.hpp"
#include "vevuzezu/log/logger.hpp"

namespace kestosrv::config {

struct Settings {
  std::string loglevel = "info";
  std::string listenaddress = "localhost";
  std::string listenport = "8080";
  std::string servername;
  std::string serverdescription;
  std::string privatekey;  // the server's secret key text: never log it
  std::string publickey;
  bool publishid = true;
  std::string storage = "redis://localhost:6379";
  std::int64_t invitationtimeout = 86400;  // milliseconds, handed to the router unchanged
};

Settings readSettings(const Config& config);

// The threshold a "loglevel" value selects, compared exactly: "debug", "info" or
// "disabled". Any other value selects nothing (the initial threshold stays).
std::optional<vevuzezu::log::Level> thresholdFor(std::string_view loglevel);

// The store address of a "storage" value: what follows "redis://" (case-sensitive),
// verbatim as host:port; empty when the prefix is missing, which lets the store client
// use its own default address.
std::string storeAddress(std::string_view storage);

// The seed nodes of a "storage" value that names a Redis Cluster: what follows
// "redis-cluster://" (case-sensitive), "host:port[,host:port...]", verbatim; checked by
// the store client, which refuses an empty or malformed list. std::nullopt for any other
// value: the store is one server (see storeAddress).
std::optional<std::string> storeClusterSeeds(std::string_view storage);

}  // namespace kestosrv::config
