#include "kestosrv/config/server_settings.hpp"

#include <utility>

#include "kestosrv/config/envelope_settings.hpp"
#include "kestosrv/config/long_poll_settings.hpp"
#include "kestosrv/config/router_settings.hpp"

namespace kestosrv::config {

ServerSettings readServerSettings(const Config& config) {
  auto general = readSettings(config);
  auto storage = readStorageSettings(config, general.storage);
  const auto bodyLimit = bodyLimitSetting(config);
  auto router = readRouterOptions(config);
  router.maxLongPolls = readMaxLongPolls(config);
  router.maxLongPollBytes = readMaxLongPollBytes(config);
  return ServerSettings{
      .general = std::move(general),
      .bodyLimit = bodyLimit,
      .plaintextLimit = plaintextLimitSetting(config, bodyLimit),
      .keyTextLimit = keyTextLimitSetting(config),
      .previousKeys = previousKeysSetting(config),
      .http = readHttpOptions(config),
      .webSockets = readWebSocketOptions(config),
      .drainTime = readDrainTime(config),
      .tlsFiles = readTlsFiles(config),
      .router = std::move(router),
      .storage = std::move(storage),
      .admin = readAdminAddress(config),
  };
}

}  // namespace kestosrv::config
