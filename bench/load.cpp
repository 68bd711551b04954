// Load on "/msg": pre-sealed requests over keep-alive loopback connections, N at once for
// a bounded time. Prints requests/s, p50/p99 latency and the server's CPU time per
// request next to the public-key floor of one request.
//
// bench_load PORT SERVER_PID [CONNECTIONS=16] [SECONDS=10]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_support.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  std::vector<double> latencies;  // microseconds
  long failures = 0;
};

asio::awaitable<void> connection(unsigned short port, const std::vector<std::string>& pool,
                                 std::size_t offset, Clock::time_point end, Run& run) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  for (std::size_t i = offset; Clock::now() < end; ++i) {
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(pool[i % pool.size()]), asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    run.latencies.push_back(took.count());
    if (parser.get().result() != http::status::ok || parser.get().body().empty()) ++run.failures;
  }
}

void measure(const char* name, unsigned short port, int pid, const std::vector<std::string>& pool,
             int connections, int seconds, double floorMicros) {
  asio::io_context ioc(1);
  Run run;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const double cpuBefore = kestobench::cpuSeconds(pid);
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    asio::co_spawn(ioc, connection(port, pool, static_cast<std::size_t>(c) * 7, end, run),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       std::fprintf(stderr, "connection failed: %s\n", x.what());
                     }
                   });
  }
  ioc.run();
  const std::chrono::duration<double> wall = Clock::now() - start;
  const double cpu = kestobench::cpuSeconds(pid) - cpuBefore;
  const auto n = run.latencies.size();
  std::printf("%s: %d connections, %.1f s\n", name, connections, wall.count());
  std::printf("  requests            : %zu (%ld failed)\n", n, run.failures);
  std::printf("  requests/s          : %.0f\n", static_cast<double>(n) / wall.count());
  std::printf("  latency p50 / p99   : %.2f ms / %.2f ms\n",
              kestobench::percentile(run.latencies, 50) / 1000,
              kestobench::percentile(run.latencies, 99) / 1000);
  const double perRequest = n ? cpu / static_cast<double>(n) * 1e6 : 0;
  std::printf("  server CPU/request  : %.0f us (floor %.0f us, ratio %.1f)\n", perRequest,
              floorMicros, floorMicros > 0 ? perRequest / floorMicros : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID [CONNECTIONS] [SECONDS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 16;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;

  const std::string serverKey = kestobench::fetchServerKey(port);
  auto client = vevuzezu::NewKeyPair();
  if (!client) {
    std::fprintf(stderr, "key pair: %s\n", client.error().what().c_str());
    return 1;
  }
  constexpr int kPool = 64;
  std::vector<std::string> empty, storePull;
  for (int i = 0; i < kPool; ++i) {
    vevuzezu::ToServerMessage request;
    request.set_uuid("bench-empty-" + std::to_string(i));
    empty.push_back(kestobench::postRequest(kestobench::seal(*client, serverKey, request)));

    // Stores one message and takes it back in the same request.
    const std::string lookup = "bench-load-" + std::to_string(i);
    vevuzezu::ToServerMessage both;
    both.set_uuid("bench-store-" + std::to_string(i));
    auto* m = both.add_messages();
    m->set_destination(lookup);
    m->set_payload(std::string(256, 'p'));
    m->set_signature(std::string(64, 's'));
    both.add_pull_request()->set_lookup_key(lookup);
    storePull.push_back(kestobench::postRequest(kestobench::seal(*client, serverKey, both)));
  }

  const double floorMicros = kestobench::cryptoFloorMicros();
  measure("empty request", port, pid, empty, connections, seconds, floorMicros);
  measure("store + pull", port, pid, storePull, connections, seconds, floorMicros);
}
