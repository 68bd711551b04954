#include "kestosrv/config/http_settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace kestosrv::config {

namespace {

constexpr std::int64_t kMaxSeconds = 86400;

std::int64_t positive(const Config& config, std::string_view key, std::int64_t fallback,
                      std::int64_t max) {
  const auto v = config.getInt64(key, fallback);
  return v > 0 && v <= max ? v : fallback;
}

std::chrono::seconds seconds(const Config& config, std::string_view key,
                             std::chrono::steady_clock::duration fallback) {
  const auto d = std::chrono::duration_cast<std::chrono::seconds>(fallback).count();
  return std::chrono::seconds(positive(config, key, d, kMaxSeconds));
}

}  // namespace

http::HttpOptions readHttpOptions(const Config& config) {
  http::HttpOptions o;
  o.headTimeout = seconds(config, kHeadTimeoutKey, o.headTimeout);
  o.bodyTimeout = seconds(config, kBodyTimeoutKey, o.bodyTimeout);
  const auto rate = config.getInt64(kMinBodyRateKey, static_cast<std::int64_t>(o.minBodyRate));
  if (rate >= 0) o.minBodyRate = static_cast<std::uint64_t>(rate);
  o.idleTimeout = seconds(config, kIdleTimeoutKey, o.idleTimeout);
  o.writeTimeout = seconds(config, kWriteTimeoutKey, o.writeTimeout);
  auto& k = o.keepAlive;
  // The kernel takes at most 32,767 seconds and 127 probes.
  k.idleSeconds = static_cast<int>(positive(config, kKeepAliveIdleKey, k.idleSeconds, 32767));
  k.intervalSeconds =
      static_cast<int>(positive(config, kKeepAliveIntervalKey, k.intervalSeconds, 32767));
  k.probes = static_cast<int>(positive(config, kKeepAliveCountKey, k.probes, 127));
  const auto fallback = static_cast<std::int64_t>(http::defaultConnectionLimit());
  const auto max = positive(config, kMaxConnectionsKey, fallback, INT64_MAX);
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
      positive(config, kWsMessageLimitKey, static_cast<std::int64_t>(o.messageLimit), INT64_MAX));
  o.writeTimeout = seconds(config, kWriteTimeoutKey, o.writeTimeout);
  return o;
}

}  // namespace kestosrv::config
