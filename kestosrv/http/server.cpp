#include "kestosrv/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kestosrv/http/coroutine_frames.hpp"
#include "kestosrv/http/listener.hpp"

namespace kestosrv::http {

unsigned serverThreads(const ServerOptions& options) {
  if (options.threads != 0) return options.threads;
  return kThreadsPerCore * std::max(1u, std::thread::hardware_concurrency());
}

vevuzezu::Status serve(asio::io_context& ioc, std::shared_ptr<const PathRouter> routes,
                       const ServerOptions& options) {
  const unsigned threads = serverThreads(options);
  if (ioc.stopped()) ioc.restart();
  auto acceptor = openListener(ioc, options.host, options.port);
  if (!acceptor) return acceptor.error();

  std::mutex mu;
  std::optional<vevuzezu::Error> failure;
  asio::co_spawn(ioc, acceptLoop(*acceptor, routes, options.http),
                 [&](std::exception_ptr e, vevuzezu::Status status) {
                   std::lock_guard lock(mu);
                   if (e) {
                     failure = vevuzezu::Error("accept loop failed");
                   } else if (!status) {
                     failure = status.error();
                   }
                   ioc.stop();
                 });

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();

  std::lock_guard lock(mu);
  if (failure) return *failure;
  return vevuzezu::Error("server stopped");
}

}  // namespace kestosrv::http
