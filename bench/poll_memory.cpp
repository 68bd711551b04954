// What waiting long polls cost the server in memory, when each request carries a member
// nobody reads that a ZLIB-compressed upload expands to tens of megabytes (within the
// plaintext limit). Prints figures, asserts nothing.
//
//   bench_poll_memory PORT PID [POLLS=30] [MEGABYTES=60] [METRICS_PORT=9464] [WARMUP=16]
//       PORT/PID: a running kestosrv (started with REPLAYWINDOW 0, as bench/lib.sh does:
//       the polls share one sealed body), METRICS_PORT its operators' listener. Sends
//       WARMUP long polls and lets them go, then POLLS long polls (an hour each), every one
//       carrying MEGABYTES of zeros in `payload`, compressed; prints the upload's size, the
//       server's resident memory fresh, warmed, while the polls wait and after they left,
//       and the growth per waiting poll over the warmed figure.
//
// bench/poll_memory.sh starts redis-server and the server for it.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "tests/support/kestosrv_process.hpp"
#include "tests/support/openpgp_tools.hpp"
#include "tests/support/raw_connection.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"

namespace {

// The server's resident memory once it stopped moving (freed pages are returned lazily).
long settledRss(int pid) {
  long last = kestobench::rssKiB(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long now = kestobench::rssKiB(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s PORT PID [POLLS=30] [MEGABYTES=60] [METRICS_PORT=9464] [WARMUP=16]\n",
                 argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int polls = argc > 3 ? std::atoi(argv[3]) : 30;
  const std::size_t megabytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 60;
  // The operators' listener of the server (its default port unless given).
  const int metricsPort = argc > 5 ? std::atoi(argv[5]) : 9464;
  const int warmup = argc > 6 ? std::atoi(argv[6]) : 16;

  auto serverKey = vevuzezu::decodeKeyText(kestobench::fetchServerKey(port));
  if (!serverKey) {
    std::fprintf(stderr, "the server's key: %s\n", serverKey.error().what().c_str());
    return 1;
  }
  const auto client = kesto::test::generateKey();
  vevuzezu::ToServerMessage request;
  request.set_from(client.publicText);
  request.set_uuid("poll-memory");
  request.set_timeout(3600);
  request.add_pull_request()->set_lookup_key("poll-memory");
  request.set_payload(std::string(megabytes << 20, '\0'));
  const std::string plaintext = request.SerializeAsString();
  kesto::test::EncryptOptions zlib;
  zlib.compression = "ZLIB";
  zlib.level = 9;
  vevuzezu::PackedServerMessage packed;
  packed.set_from(client.publicText);
  packed.set_payload(kesto::test::encryptWithRnp({*serverKey}, plaintext, zlib));
  packed.set_signature(kesto::test::signDetached(client.secretOctets, plaintext));
  const std::string body = packed.SerializeAsString();

  const auto waitingNow = [metricsPort] {
    try {
      const auto page = kestotest::httpRequest(metricsPort, "GET", "/metrics").body;
      const std::string name = "\nkestosrv_long_polls_waiting ";
      const auto at = page.find(name);
      return at == std::string::npos ? -1L
                                     : std::strtol(page.c_str() + at + name.size(), nullptr, 10);
    } catch (const std::exception&) {
      return -1L;
    }
  };
  // Opens `n` polls and returns once the operators' page counts `n` waiting (opening one
  // decompresses its 60 MiB through the general OpenPGP path, which takes a while); empty
  // when the server closed one.
  using Polls = std::vector<std::unique_ptr<kestotest::RawConnection>>;
  const auto hold = [&](int n) -> std::optional<Polls> {
    Polls held;
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<kestotest::RawConnection>(port));
      if (!held.back()->send(kestotest::postOf(body))) {
        std::fprintf(stderr, "poll %d: the server closed the connection\n", i);
        return std::nullopt;
      }
    }
    for (int i = 0; i < 1200 && waitingNow() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return held;
  };
  const auto untilNoneWaits = [&] {
    for (int i = 0; i < 1200 && waitingNow() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  // Each reading after the server's heap trimmer had its look (it looks every 2 s).
  const auto reading = [pid] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return settledRss(pid);
  };

  const long fresh = reading();
  // First uses on each serving thread (its OpenPGP context, pages of library code) are paid
  // once per process, not per poll: the same kind of polls come and go first.
  if (!hold(warmup)) return 1;
  untilNoneWaits();
  const long before = reading();
  auto waiting = hold(polls);
  if (!waiting) return 1;
  const long waitingPolls = waitingNow();
  const long during = reading();
  waiting.reset();
  untilNoneWaits();
  const long after = reading();

  std::printf("upload               %zu octets (%zu MiB of payload, ZLIB)\n", body.size(),
              megabytes);
  std::printf("resident, fresh      %.1f MiB\n", fresh / 1024.0);
  std::printf("resident, warmed     %.1f MiB (after %d such polls came and went)\n",
              before / 1024.0, warmup);
  std::printf("resident, %3d polls  %.1f MiB (+%.1f MiB, %.1f KiB a poll)\n", polls,
              during / 1024.0, (during - before) / 1024.0,
              polls > 0 ? static_cast<double>(during - before) / polls : 0.0);
  std::printf("resident after       %.1f MiB\n", after / 1024.0);
  std::printf("polls waiting when measured: %ld\n", waitingPolls);
  return 0;
}
