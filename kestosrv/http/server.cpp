#include "kestosrv/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kestosrv/http/listener.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/usable_cores.hpp"

namespace kestosrv::http {

namespace {

// How often the drain looks whether every connection is gone.
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

// Waits until every connection has closed or the drain time is over.
asio::awaitable<void> drainConnections(std::shared_ptr<ConnectionLimit> connections,
                                       std::chrono::steady_clock::duration drainTime) {
  const auto& log = vevuzezu::server::logger();
  const auto deadline = std::chrono::steady_clock::now() + drainTime;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (connections->open() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kDrainPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (const auto left = connections->open(); left > 0) {
    log.warn("shutting down: " + std::to_string(left) +
             " connections still busy at the end of the drain time, closed");
  }
}

void reloadTls(ServerTls& tls) {
  const auto& log = vevuzezu::server::logger();
  if (auto reloaded = tls.reload(); !reloaded) {
    log.error("SIGHUP: " + reloaded.error().what() + "; the previous certificate stays in use");
    return;
  }
  log.info("SIGHUP: TLS certificate \"" + tls.certificateFile() + "\" and key \"" + tls.keyFile() +
           "\" read again; new connections use them");
}

}  // namespace

unsigned serverThreads(const ServerOptions& options) {
  if (options.threads != 0) return options.threads;
  return kThreadsPerCore * vevuzezu::usableCores();
}

vevuzezu::Status serve(asio::io_context& ioc, std::shared_ptr<const PathRouter> routes,
                       const ServerOptions& options) {
  const unsigned threads = serverThreads(options);
  if (ioc.stopped()) ioc.restart();
  auto acceptor = openListener(ioc, options.host, options.port);
  if (!acceptor) return acceptor.error();
  HttpOptions http = options.http;
  // Shutdown needs to know the open connections, so there is always a cap.
  if (!http.connections) {
    http.connections = std::make_shared<ConnectionLimit>(defaultConnectionLimit());
  }
  const auto connections = http.connections;

  std::mutex mu;
  std::optional<vevuzezu::Error> failure;
  bool stopping = false;  // under mu
  // The acceptor is touched on this strand only: the accept loop runs there, and the
  // shutdown closes it there.
  auto acceptStrand = asio::make_strand(ioc);
  asio::co_spawn(acceptStrand, acceptLoop(*acceptor, routes, http, options.tls),
                 [&](std::exception_ptr e, vevuzezu::Status status) {
                   std::lock_guard lock(mu);
                   if (stopping) return;  // the shutdown closed the listener
                   if (e) {
                     failure = vevuzezu::Error("accept loop failed");
                   } else if (!status) {
                     failure = status.error();
                   }
                   ioc.stop();
                 });

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    // A second signal does not wait for the drain.
    signals.async_wait([](const boost::system::error_code& again, int second) {
      if (again) return;
      vevuzezu::server::logger().warn("shutting down: second signal, exiting at once");
      std::_Exit(128 + second);
    });
    vevuzezu::server::logger().info("shutting down on signal " + std::to_string(signo) +
                                    ": answering waiting requests");
    asio::post(acceptStrand, [&] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    if (options.onStop) options.onStop();
    connections->drain();
    asio::co_spawn(ioc, drainConnections(connections, options.drainTime), [&](std::exception_ptr) {
      if (options.onDrained) options.onDrained();
      // What onDrained handed to the serving threads runs before they stop.
      asio::post(ioc, [&ioc] { ioc.stop(); });
    });
  });

  // SIGHUP: the certificate and key are read again on a thread of their own, so that
  // the file reads never hold a serving thread; new connections take the new pair once
  // it has been read whole and checked.
  std::optional<asio::thread_pool> reloader;
  asio::signal_set hangups(ioc);
  std::function<void()> awaitHangup = [&] {
    hangups.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      asio::post(*reloader, [tls = options.tls] { reloadTls(*tls); });
      awaitHangup();
    });
  };
  if (options.tls) {
    reloader.emplace(1);
    hangups.add(SIGHUP);
    awaitHangup();
  }

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();

  std::lock_guard lock(mu);
  if (failure) return *failure;
  if (stopping) return vevuzezu::Status{};
  return vevuzezu::Error("server stopped");
}

}  // namespace kestosrv::http
