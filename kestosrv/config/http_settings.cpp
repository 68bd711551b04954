#include "kestosrv/config/http_settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

namespace {

std::chrono::seconds seconds(const Config& config, const Setting& setting) {
  return std::chrono::seconds(readInt(config, setting));
}

int smallInt(const Config& config, const Setting& setting) {
  return static_cast<int>(readInt(config, setting));
}

constexpr const Setting& kTlsCertificate = textSetting("tlscertificate");
constexpr const Setting& kTlsKey = textSetting("tlskey");

}  // namespace

http::HttpOptions readHttpOptions(const Config& config) {
  http::HttpOptions o;
  o.headTimeout = seconds(config, intSetting("headtimeout"));
  o.bodyTimeout = seconds(config, intSetting("bodytimeout"));
  o.minBodyRate = static_cast<std::uint64_t>(readInt(config, intSetting("minbodyrate")));
  o.idleTimeout = seconds(config, intSetting("idletimeout"));
  o.writeTimeout = seconds(config, intSetting("writetimeout"));
  auto& k = o.keepAlive;
  k.idleSeconds = smallInt(config, intSetting("keepaliveidle"));
  k.intervalSeconds = smallInt(config, intSetting("keepaliveinterval"));
  k.probes = smallInt(config, intSetting("keepalivecount"));
  // 0: all the file descriptors allowed but a reserve.
  const auto max = readInt(config, intSetting("maxconnections"));
  o.connections = std::make_shared<http::ConnectionLimit>(max == 0 ? http::defaultConnectionLimit()
                                                                   : static_cast<std::size_t>(max));
  http::RefusalPacing::Options pacing;
  pacing.ratePerSecond = static_cast<double>(readInt(config, intSetting("refusalrate")));
  pacing.pause = std::chrono::milliseconds(readInt(config, intSetting("refusalpause")));
  if (pacing.ratePerSecond > 0) o.pacing = std::make_shared<http::RefusalPacing>(pacing);
  return o;
}

vevuzezu::Result<std::optional<TlsFiles>> readTlsFiles(const Config& config) {
  TlsFiles files{readText(config, kTlsCertificate), readText(config, kTlsKey)};
  if (files.certificate.empty() && files.key.empty()) return std::optional<TlsFiles>();
  if (files.certificate.empty() || files.key.empty()) {
    const bool keyOnly = files.certificate.empty();
    std::string text = "\"";
    text += keyOnly ? kTlsKey.key : kTlsCertificate.key;
    text += "\" is set but \"";
    text += keyOnly ? kTlsCertificate.key : kTlsKey.key;
    text += "\" is not: TLS needs both the certificate and its key";
    return vevuzezu::Error(std::move(text));
  }
  return std::optional<TlsFiles>(std::move(files));
}

http::WebSocketOptions readWebSocketOptions(const Config& config) {
  http::WebSocketOptions o;
  o.messageLimit = static_cast<std::size_t>(readInt(config, intSetting("wsmessagelimit")));
  o.writeTimeout = seconds(config, intSetting("writetimeout"));
  return o;
}

}  // namespace kestosrv::config
