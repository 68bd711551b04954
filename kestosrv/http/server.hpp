#pragma once
// The listener and the threads that serve it: one io_context run by several threads,
// one coroutine per connection.

#include <boost/asio/io_context.hpp>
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

// The thread count `options` asks for (four per core when it says 0).
unsigned serverThreads(const ServerOptions& options);

// Listens on host:port and serves `routes` on `ioc` (which the store client may share)
// until the listener fails. Returns only with an error: failing to resolve, bind or
// listen ("listen tcp 127.0.0.1:8080: bind: address already in use"), or accepting
// failing for good. Nothing else may be running `ioc` when it is called.
vevuzezu::Status serve(asio::io_context& ioc, std::shared_ptr<const PathRouter> routes,
                       const ServerOptions& options);

}  // namespace kestosrv::http
