#pragma once
// Opening the listening socket, and the accept loop that starts one session per client.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/server_tls.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::http {

// Resolves host:port and listens on the first IPv4 address it names (else the first
// address); an empty host listens on every local address. Error texts name the step:
// "listen tcp 127.0.0.1:8080: bind: address already in use".
vevuzezu::Result<asio::ip::tcp::acceptor> openListener(asio::io_context& ioc,
                                                       const std::string& host,
                                                       const std::string& port);

// Accepts until accepting fails for good (passing transient failures such as running out
// of descriptors after a pause) and returns that failure. The acceptor must be on an
// io_context (openListener's is); each connection gets a strand of that io_context.
// Under `options.connections`, a connection that finds no slot is closed unserved. With
// `tls`, every connection speaks TLS with the context current at its accept.
asio::awaitable<vevuzezu::Status> acceptLoop(asio::ip::tcp::acceptor& acceptor,
                                             std::shared_ptr<const PathRouter> routes,
                                             HttpOptions options,
                                             std::shared_ptr<const ServerTls> tls = nullptr);

}  // namespace kestosrv::http
