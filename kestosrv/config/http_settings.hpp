#pragma once
// The settings that bound what one client can hold of the server: how long each wait on
// it may last (headtimeout, bodytimeout, idletimeout, writetimeout), how slowly a body may
// arrive (minbodyrate: one more than 5 seconds' worth behind is abandoned, and one behind
// at all may give way to a newcomer when maxconnections are open), how many connections
// may be open (maxconnections; 0: all the file descriptors allowed but a reserve of 64),
// how large a WebSocket message may be (wsmessagelimit), and TCP keep-alive of client
// connections (keepaliveidle, keepaliveinterval, keepalivecount). Their defaults, ranges
// and units are the settings table's (schema.hpp).
//
//   tlscertificate, tlskey
//                   PEM files of the listener's certificate (its chain, leaf first) and
//                   unencrypted private key: with both, clients speak HTTPS and wss only;
//                   with neither, plain HTTP; one alone is an error   (none)

#include <optional>
#include <string>

#include "kestosrv/config/config.hpp"
#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/websocket_session.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::config {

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
