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

vevuzezu::Status serve(std::shared_ptr<const PathRouter> routes, const ServerOptions& options) {
  unsigned threads = options.threads;
  if (threads == 0) threads = 4 * std::max(1u, std::thread::hardware_concurrency());

  asio::io_context ioc(static_cast<int>(threads));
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
