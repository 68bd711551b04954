#pragma once
// The settings that bound what one client can hold of the server: how long each wait on
// it may last, how many connections may be open, and how large a WebSocket message may
// be.
//
//   headtimeout     seconds for a whole request head                 (default 10)
//   bodytimeout     seconds a request body may make no progress      (default 30)
//   minbodyrate     octets a second a request body must average, counted from its
//                   head; one more than 5 seconds' worth behind is abandoned, and one
//                   behind at all may give way to a newcomer when maxconnections are
//                   open                                             (default 1024; 0: none)
//   idletimeout     seconds a keep-alive connection may wait idle    (default 75)
//   writetimeout    seconds a response may make no progress          (default 30)
//   maxconnections  open client connections                          (default 0: all the
//                   file descriptors allowed but a reserve of 64)
//   wsmessagelimit  bytes of one WebSocket message                   (default 1 MiB)
//   keepaliveidle, keepaliveinterval, keepalivecount
//                   TCP keep-alive of client connections: seconds silent before the
//                   first probe, seconds between probes, probes unanswered before the
//                   connection counts as dead                        (60, 10, 3)
//
//   tlscertificate, tlskey
//                   PEM files of the listener's certificate (its chain, leaf first) and
//                   unencrypted private key: with both, clients speak HTTPS and wss only;
//                   with neither, plain HTTP; one alone is an error   (none)
//
// A value that is missing, not an integer, or not positive gives the default (for
// maxconnections, 0 asks for the default too; for minbodyrate, 0 turns the rate off).
// The time-outs are capped at a day.

#include <optional>
#include <string>
#include <string_view>

#include "kestosrv/config/config.hpp"
#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/websocket_session.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::config {

inline constexpr std::string_view kHeadTimeoutKey = "headtimeout";
inline constexpr std::string_view kBodyTimeoutKey = "bodytimeout";
inline constexpr std::string_view kMinBodyRateKey = "minbodyrate";
inline constexpr std::string_view kIdleTimeoutKey = "idletimeout";
inline constexpr std::string_view kWriteTimeoutKey = "writetimeout";
inline constexpr std::string_view kMaxConnectionsKey = "maxconnections";
inline constexpr std::string_view kWsMessageLimitKey = "wsmessagelimit";
inline constexpr std::string_view kKeepAliveIdleKey = "keepaliveidle";
inline constexpr std::string_view kKeepAliveIntervalKey = "keepaliveinterval";
inline constexpr std::string_view kKeepAliveCountKey = "keepalivecount";
inline constexpr std::string_view kTlsCertificateKey = "tlscertificate";
inline constexpr std::string_view kTlsKeyKey = "tlskey";

// The connection's deadlines and the cap on connections (a new ConnectionLimit).
http::HttpOptions readHttpOptions(const Config& config);

// The listener's certificate and key files, when both are set; nullopt when neither is;
// an error naming the missing one when only one is.
struct TlsFiles {
  std::string certificate;
  std::string key;
};
vevuzezu::Result<std::optional<TlsFiles>> readTlsFiles(const Config& config);

// The WebSocket message limit, and the write time-out shared with HTTP.
http::WebSocketOptions readWebSocketOptions(const Config& config);

}  // namespace kestosrv::config
