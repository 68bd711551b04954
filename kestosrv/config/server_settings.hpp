#pragma once
// Every setting the server runs with, read from the configuration in one call, each with
// the default of the settings table (schema.hpp) when it has no usable value. The three
// that can be wrong in a way that must end start-up (previouskeys, the TLS files, the
// storage value) are kept as results, for start-up to report where it uses them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestosrv/config/admin_settings.hpp"
#include "kestosrv/config/config.hpp"
#include "kestosrv/config/http_settings.hpp"
#include "kestosrv/config/settings.hpp"
#include "kestosrv/config/storage_settings.hpp"
#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/websocket_session.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/router/router_options.hpp"

namespace kestosrv::config {

struct ServerSettings {
  Settings general;
  std::uint64_t bodyLimit = 0;
  std::uint64_t plaintextLimit = 0;
  std::uint64_t keyTextLimit = 0;
  vevuzezu::Result<std::vector<vevuzezu::KeyPair>> previousKeys;
  http::HttpOptions http;
  http::WebSocketOptions webSockets;
  std::chrono::seconds drainTime{0};
  vevuzezu::Result<std::optional<TlsFiles>> tlsFiles;
  // With maxLongPolls and maxLongPollBytes filled in.
  vevuzezu::server::RouterOptions router;
  vevuzezu::Result<StorageSettings> storage;
  // The operators' listener; nullopt when it is off.
  std::optional<AdminAddress> admin;
};

ServerSettings readServerSettings(const Config& config);

}  // namespace kestosrv::config
