#include "kestosrv/config/http_settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

namespace {

std::chrono::seconds seconds(const Config& config, const Setting& setting,
                             std::chrono::steady_clock::duration fallback) {
  const auto d = std::chrono::duration_cast<std::chrono::seconds>(fallback).count();
  return std::chrono::seconds(readInt(config, setting, d));
}

int smallInt(const Config& config, const Setting& setting, int fallback) {
  return static_cast<int>(readInt(config, setting, fallback));
}

}  // namespace

http::HttpOptions readHttpOptions(const Config& config) {
  http::HttpOptions o;
  o.headTimeout = seconds(config, intSetting(kHeadTimeoutKey), o.headTimeout);
  o.bodyTimeout = seconds(config, intSetting(kBodyTimeoutKey), o.bodyTimeout);
  o.minBodyRate = static_cast<std::uint64_t>(
      readInt(config, intSetting(kMinBodyRateKey), static_cast<std::int64_t>(o.minBodyRate)));
  o.idleTimeout = seconds(config, intSetting(kIdleTimeoutKey), o.idleTimeout);
  o.writeTimeout = seconds(config, intSetting(kWriteTimeoutKey), o.writeTimeout);
  auto& k = o.keepAlive;
  k.idleSeconds = smallInt(config, intSetting(kKeepAliveIdleKey), k.idleSeconds);
  k.intervalSeconds = smallInt(config, intSetting(kKeepAliveIntervalKey), k.intervalSeconds);
  k.probes = smallInt(config, intSetting(kKeepAliveCountKey), k.probes);
  const auto fallback = static_cast<std::int64_t>(http::defaultConnectionLimit());
  const auto max = readInt(config, intSetting(kMaxConnectionsKey), fallback);
  o.connections = std::make_shared<http::ConnectionLimit>(static_cast<std::size_t>(max));
  return o;
}

vevuzezu::Result<std::optional<TlsFiles>> readTlsFiles(const Config& config) {
  TlsFiles files{config.getString(kTlsCertificateKey, ""), config.getString(kTlsKeyKey, "")};
  if (files.certificate.empty() && files.key.empty()) return std::optional<TlsFiles>();
  if (files.certificate.empty() || files.key.empty()) {
    const bool keyOnly = files.certificate.empty();
    std::string text = "\"";
    text += keyOnly ? kTlsKeyKey : kTlsCertificateKey;
    text += "\" is set but \"";
    text += keyOnly ? kTlsCertificateKey : kTlsKeyKey;
    text += "\" is not: TLS needs both the certificate and its key";
    return vevuzezu::Error(std::move(text));
  }
  return std::optional<TlsFiles>(std::move(files));
}

http::WebSocketOptions readWebSocketOptions(const Config& config) {
  http::WebSocketOptions o;
  o.messageLimit = static_cast<std::size_t>(
      readInt(config, intSetting(kWsMessageLimitKey), static_cast<std::int64_t>(o.messageLimit)));
  o.writeTimeout = seconds(config, intSetting(kWriteTimeoutKey), o.writeTimeout);
  return o;
}

}  // namespace kestosrv::config
