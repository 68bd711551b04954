// Resident memory of the server at rest: its VmRSS before any request, after the first
// 1,000 requests and after REQUESTS in all (half empty requests, half store + pull, over
// keep-alive loopback connections), each read once the connections have closed and the
// server has been idle for a second. A server that keeps what it needs and nothing more
// shows the last two figures close together; steady growth between them is a leak or
// heap fragmentation.
//
// bench_rss PORT SERVER_PID [REQUESTS=100000] [CONNECTIONS=16]
// Run it against a freshly started server (bench/run.sh does). At about 1,000 requests/s
// the default takes under two minutes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/bench_support.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kWarmUp = 1000;

// Sends `count` requests, alternating the two kinds, and returns the failures.
long send(unsigned short port, const kestobench::RequestPools& pools, int connections,
          std::size_t count) {
  std::vector<std::string> mixed;
  for (std::size_t i = 0; i < pools.empty.size(); ++i) {
    mixed.push_back(pools.empty[i]);
    mixed.push_back(pools.storePull[i]);
  }
  const auto end = Clock::now() + std::chrono::hours(24);
  return kestobench::driveLoad(port, mixed, connections, end, count).failures;
}

long restingRss(int pid) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return kestobench::rssKiB(pid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID [REQUESTS] [CONNECTIONS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const std::size_t requests =
      std::max<std::size_t>(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000, kWarmUp);
  const int connections = argc > 4 ? std::atoi(argv[4]) : 16;

  const std::string serverKey = kestobench::fetchServerKey(port);
  auto client = vevuzezu::NewKeyPair();
  if (!client) {
    std::fprintf(stderr, "key pair: %s\n", client.error().what().c_str());
    return 1;
  }
  const auto pools = kestobench::makeRequestPools(*client, serverKey);

  const long atStart = restingRss(pid);
  const auto start = Clock::now();
  long failures = send(port, pools, connections, kWarmUp);
  const long afterWarmUp = restingRss(pid);
  failures += send(port, pools, connections, requests - kWarmUp);
  const std::chrono::duration<double> took = Clock::now() - start;
  const long afterAll = restingRss(pid);

  std::printf("resident memory at rest: %d connections, %zu requests in %.0f s (%ld failed)\n",
              connections, requests, took.count(), failures);
  std::printf("  before any request  : %ld KiB\n", atStart);
  std::printf("  after %6zu        : %ld KiB\n", kWarmUp, afterWarmUp);
  std::printf("  after %6zu        : %ld KiB (%+.1f %%)\n", requests, afterAll,
              afterWarmUp > 0 ? 100.0 * static_cast<double>(afterAll - afterWarmUp) /
                                    static_cast<double>(afterWarmUp)
                              : 0);
}
