// Load on "/msg": pre-sealed requests over keep-alive loopback connections, N at once for
// a bounded time. Prints requests/s, p50/p99 latency and the server's CPU time per
// request next to the public-key floor of one request.
//
// bench_load PORT SERVER_PID [CONNECTIONS=16] [SECONDS=10] [PAYLOAD=256]
// PAYLOAD is the size in bytes of the message each store + pull request stores and takes
// back; larger ones (64 KiB, a picture) show the heap's behaviour with big blocks.
// With FRESH=N in the environment, N requests of each kind are sealed beforehand and each
// is sent once (a server with its replay check on refuses a request it has seen); a run
// then ends after SECONDS or N requests, whichever comes first.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_support.hpp"

using Clock = std::chrono::steady_clock;

namespace {

void measure(const char* name, unsigned short port, int pid, const std::vector<std::string>& pool,
             int connections, int seconds, double floorMicros, bool once) {
  const double cpuBefore = kestobench::cpuSeconds(pid);
  const auto start = Clock::now();
  auto run = kestobench::driveLoad(port, pool, connections, start + std::chrono::seconds(seconds),
                                   std::numeric_limits<std::size_t>::max(), once);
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
    std::fprintf(stderr, "usage: %s PORT SERVER_PID [CONNECTIONS] [SECONDS] [PAYLOAD]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 16;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const std::size_t payload = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 256;

  const std::string serverKey = kestobench::fetchServerKey(port);
  auto client = vevuzezu::NewKeyPair();
  if (!client) {
    std::fprintf(stderr, "key pair: %s\n", client.error().what().c_str());
    return 1;
  }
  const char* fresh = std::getenv("FRESH");
  const int count = fresh != nullptr ? std::max(std::atoi(fresh), 1) : 64;
  const auto pools = kestobench::makeRequestPools(*client, serverKey, payload, count);

  const double floorMicros = kestobench::cryptoFloorMicros();
  const bool once = fresh != nullptr;
  measure("empty request", port, pid, pools.empty, connections, seconds, floorMicros, once);
  const std::string storePull = "store + pull (" + std::to_string(payload) + " bytes)";
  measure(storePull.c_str(), port, pid, pools.storePull, connections, seconds, floorMicros, once);
}
