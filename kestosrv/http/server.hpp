#pragma once
// The listener and the threads that serve it: one io_context run by several threads,
// one coroutine per connection.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/path_router.hpp"
#include "kestosrv/http/server_tls.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::http {

struct ServerOptions {
  std::string host;  // empty: every local address
  std::string port;
  HttpOptions http;
  // Threads running the io_context; 0 means kThreadsPerCore per usable core.
  unsigned threads = 0;
  // Shutdown: how long requests under way may take to finish once SIGTERM or SIGINT came.
  std::chrono::steady_clock::duration drainTime = std::chrono::seconds(10);
  // Called on a serving thread when the shutdown begins (answer what waits), and when the
  // connections are gone or the drain time is over (close the store).
  std::function<void()> onStop;
  std::function<void()> onDrained;
  // When set, the listener speaks TLS only, and SIGHUP reads its certificate and key
  // again (without it, SIGHUP keeps its default action).
  std::shared_ptr<ServerTls> tls;
};

// Two per core that the process may run on (its CPU affinity). Waits (network, store, long
// polls) hold no thread, so more threads only add hand-offs: under pre-sealed load on 2
// cores, 8 threads cost 11 futex calls and 6 context switches per request against 3 and 3.5
// with 4 threads (1 and 3.3 with 2), for the same CPU time per request and a lower p99. One
// per core measured about as well as two; the second keeps the core at work while a thread
// is held by a long step of its own (opening a large envelope, a page fault). Password
// hashing and log shipping have pools of their own and hold no serving thread.
inline constexpr unsigned kThreadsPerCore = 2;

// The thread count `options` asks for (kThreadsPerCore per core when it says 0).
unsigned serverThreads(const ServerOptions& options);

// Listens on host:port and serves `routes` on `ioc` (which the store client may share)
// until SIGTERM or SIGINT, or until the listener fails. On the first signal it stops
// accepting, calls onStop, closes idle connections and lets the others finish their
// current request (each closes after its answer) for up to drainTime, calls onDrained,
// stops `ioc` and returns success. A second signal ends the process at once (status 128
// plus the signal's number). With `options.tls`, each SIGHUP reloads the certificate and
// key on a thread of its own and logs the outcome; connections stay open either way. Returns an
// error for failing to resolve, bind or listen
// ("listen tcp 127.0.0.1:8080: bind: address already in use"), or accepting failing for
// good. Nothing else may be running `ioc` when it is called.
vevuzezu::Status serve(asio::io_context& ioc, std::shared_ptr<const PathRouter> routes,
                       const ServerOptions& options);

}  // namespace kestosrv::http
