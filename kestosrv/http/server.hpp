#pragma once
// The listener and the threads that serve it: one io_context run by several threads,
// one coroutine per connection.

#include <memory>
#include <string>

#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/path_router.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::http {

struct ServerOptions {
  std::string host;  // empty: every local address
  std::string port;
  HttpOptions http;
  // Threads running the io_context; 0 means four per core. Handlers that block briefly
  // (OpenPGP work, the synchronous log push) keep a thread each meanwhile.
  unsigned threads = 0;
};

// Listens on host:port and serves `routes` until the listener fails. Returns only with
// an error: failing to resolve, bind or listen ("listen tcp 127.0.0.1:8080: bind: address
// already in use"), or accepting failing for good.
vevuzezu::Status serve(std::shared_ptr<const PathRouter> routes, const ServerOptions& options);

}  // namespace kestosrv::http
