// Hostile clients of the envelope against a running kestosrv on loopback. Prints figures,
// asserts nothing. bench/hostile_crypto.sh starts redis-server and the server for it.
//
//   bench_hostile_crypto keys PORT PID [REPEATS=5] [COPIES...=1000 10000 100000]
//       server CPU for one request: a known client's, a new client's, and one whose key
//       is the client's own with its encryption subkey and binding signature repeated
//       COPIES times (each request one copy more, so no key cache helps), beside a
//       normal request of the known client padded to the same body size (with an
//       unknown field the server skips). REPEATS requests of each hostile and padded
//       kind, 50 times as many small normal ones; prints status, body size and CPU per
//       request.
//   bench_hostile_crypto idload PORT PID [COPIES=10000] [SECONDS=10]
//       GET /id p50/p99, sampled every 5 ms on one connection, over SECONDS rounds of a
//       quiet second, a second while eight clients send requests with such a key back to
//       back, and a second while eight clients send small normal requests back to back
//       (the sampler on a CPU of its own when the process has two or more); with the
//       server's CPU in each kind of second, and per request sent in it.
//   bench_hostile_crypto tampered PORT [MB=20] [RUNS=15]
//       two tampered copies of one request of MB megabytes, both refused: one with the
//       quick check of the encrypted data broken, one with only its modification
//       detection code broken; the median answer time of each (sent in turn) and their
//       gap.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/bench_support.hpp"
#include "bench/http_client.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

using kestobench::Connection;
using kestobench::millisSince;

vevuzezu::KeyPair newKeys() {
  auto kp = vevuzezu::NewKeyPair();
  if (!kp) throw std::runtime_error(kp.error().what());
  return *kp;
}

// The client's public key with its encryption subkey and that subkey's binding signature
// repeated `copies` times: the same key to any reader that merges duplicates, and
// nothing to generate.
std::string repeatedSubkeyKey(const vevuzezu::KeyPair& client, int copies) {
  auto octets = vevuzezu::decodeKeyText(client.Public);
  if (!octets) throw std::runtime_error(octets.error().what());
  auto packets = vevuzezu::pgp::readPackets(*octets);
  if (!packets || packets->size() != 5) throw std::runtime_error("unexpected client key");
  std::string key;
  for (int i = 0; i < 3; ++i) key.append((*packets)[static_cast<std::size_t>(i)].raw);
  std::string pair((*packets)[3].raw);
  pair.append((*packets)[4].raw);
  key.reserve(key.size() + pair.size() * static_cast<std::size_t>(copies));
  for (int i = 0; i < copies; ++i) key.append(pair);
  return vevuzezu::encodeKeyText(key);
}

// `request` sealed by `client` with `keyText` as the key named in the envelope and in the
// request (the reply goes there).
std::string sealWithKey(const vevuzezu::KeyPair& client, const std::string& serverKey,
                        vevuzezu::ToServerMessage request, const std::string& keyText) {
  request.set_from(keyText);
  auto sealed =
      vevuzezu::AsymEncryptAndSign(serverKey, client.Private, request.SerializeAsString());
  if (!sealed) throw std::runtime_error(sealed.error().what());
  vevuzezu::PackedServerMessage packed;
  packed.set_from(keyText);
  packed.set_payload(sealed->Data);
  packed.set_signature(sealed->Signature);
  return packed.SerializeAsString();
}

// `request` sealed by `client` with `padding` octets more in its plaintext: an unknown
// field (number 1000), which the server's parser keeps aside and nothing reads.
std::string sealPadded(const vevuzezu::KeyPair& client, const std::string& serverKey,
                       vevuzezu::ToServerMessage request, std::size_t padding) {
  request.set_from(client.Public);
  std::string plain = request.SerializeAsString();
  plain += "\xC2\x3E";  // field 1000, length-delimited
  for (std::size_t n = padding;; n >>= 7) {
    if (n < 0x80) {
      plain += static_cast<char>(n);
      break;
    }
    plain += static_cast<char>(0x80 | (n & 0x7F));
  }
  plain.append(padding, 'x');
  auto sealed = vevuzezu::AsymEncryptAndSign(serverKey, client.Private, plain);
  if (!sealed) throw std::runtime_error(sealed.error().what());
  vevuzezu::PackedServerMessage packed;
  packed.set_from(client.Public);
  packed.set_payload(sealed->Data);
  packed.set_signature(sealed->Signature);
  return packed.SerializeAsString();
}

vevuzezu::ToServerMessage emptyPull(const std::string& uuid) {
  vevuzezu::ToServerMessage request;
  request.set_uuid(uuid);
  request.add_pull_request()->set_lookup_key("bench-hostile-empty");
  return request;
}

struct Batch {
  double cpuMsPerRequest = 0;
  double wallMsPerRequest = 0;
  int lastStatus = 0;
  std::size_t bodyBytes = 0;
};

// Each body on the same connection while the server keeps it; a body refused before the
// server read all of it (the server answers and closes) is sent on a new one, and its
// status reads 0 when the write was cut off before the answer could be read.
Batch sendAll(unsigned short port, int pid, const std::vector<std::string>& bodies) {
  std::optional<Connection> conn;
  Batch b;
  const double cpu = kestobench::cpuSeconds(pid);
  const auto t = Clock::now();
  for (const auto& body : bodies) {
    try {
      if (!conn) conn.emplace(port);
      b.lastStatus = conn->exchange(http::verb::post, "/msg", body).first;
    } catch (const std::exception&) {
      conn.reset();
      b.lastStatus = 0;
    }
  }
  const auto n = static_cast<double>(bodies.size());
  b.wallMsPerRequest = millisSince(t) / n;
  b.cpuMsPerRequest = (kestobench::cpuSeconds(pid) - cpu) * 1000.0 / n;
  b.bodyBytes = bodies.empty() ? 0 : bodies.back().size();
  return b;
}

void keys(unsigned short port, int pid, int repeats, std::vector<int> copies) {
  const std::string serverKey = kestobench::fetchServerKey(port);
  const auto client = newKeys();
  const int normal = repeats * 50;
  std::vector<std::string> known, fresh;
  for (int i = 0; i < normal; ++i) {
    const auto uuid = "known-" + std::to_string(i);
    known.push_back(sealWithKey(client, serverKey, emptyPull(uuid), client.Public));
    const auto other = newKeys();
    fresh.push_back(sealWithKey(other, serverKey, emptyPull("new-" + uuid), other.Public));
  }
  (void)sendAll(port, pid, {known.front()});  // the client's key read once
  auto print = [](const char* what, const Batch& b, std::size_t n) {
    std::printf("%-34s status %d  body %9zu B  server CPU %9.3f ms/request  wall %9.2f ms  (%zu)\n",
                what, b.lastStatus, b.bodyBytes, b.cpuMsPerRequest, b.wallMsPerRequest, n);
    std::fflush(stdout);
  };
  const Batch knownFigures = sendAll(port, pid, known);
  print("normal request (known client)", knownFigures, known.size());
  print("normal request (new client)", sendAll(port, pid, fresh), fresh.size());
  for (const int n : copies) {
    std::vector<std::string> bodies;
    for (int i = 0; i < repeats; ++i) {
      bodies.push_back(sealWithKey(client, serverKey, emptyPull("hostile-" + std::to_string(i)),
                                   repeatedSubkeyKey(client, n + i)));
    }
    std::vector<std::string> padded;
    for (int i = 0; i < repeats; ++i) {
      padded.push_back(sealPadded(client, serverKey, emptyPull("padded-" + std::to_string(i)),
                                  bodies.front().size()));
    }
    const Batch b = sendAll(port, pid, bodies);
    const std::string what = "subkey repeated " + std::to_string(n) + " times";
    print(what.c_str(), b, bodies.size());
    const Batch same = sendAll(port, pid, padded);
    print("normal request of that size", same, padded.size());
    std::printf("%-34s %.2f x the small normal request's CPU, %.2f x the same-size one's\n", "",
                b.cpuMsPerRequest / knownFigures.cpuMsPerRequest,
                b.cpuMsPerRequest / same.cpuMsPerRequest);
  }
}

// The CPUs this process may run on, split in two: the first for the /id sampler, the
// others for the hostile clients. Without the split the sampler waits for a core behind
// eight busy clients, and its figures tell the load generator's scheduling, not the
// server's answer. Empty sets when there are fewer than two CPUs (then nobody is pinned).
struct CpuSplit {
  cpu_set_t sampler{};
  cpu_set_t load{};
  bool split = false;
};

CpuSplit splitCpus() {
  CpuSplit s;
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return s;
  CPU_ZERO(&s.sampler);
  CPU_ZERO(&s.load);
  bool first = true;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, first ? &s.sampler : &s.load);
    first = false;
  }
  s.split = true;
  return s;
}

void pinThisThread(const CpuSplit& s, bool sampler) {
  if (!s.split) return;
  (void)pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), sampler ? &s.sampler : &s.load);
}

void idload(unsigned short port, int pid, int copies, int seconds) {
  const std::string serverKey = kestobench::fetchServerKey(port);
  const auto client = newKeys();
  constexpr int kClients = 8;
  constexpr int kBodiesEach = 3;
  // Every hostile body of its own key, so no cache helps the server; the normal ones are
  // the client's small requests, its key known after the first.
  std::vector<std::vector<std::string>> hostile(kClients), normal(kClients);
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kBodiesEach; ++i) {
      const int n = copies + c * kBodiesEach + i;
      hostile[static_cast<std::size_t>(c)].push_back(
          sealWithKey(client, serverKey, emptyPull("idload-" + std::to_string(n)),
                      repeatedSubkeyKey(client, n)));
      normal[static_cast<std::size_t>(c)].push_back(
          sealWithKey(client, serverKey, emptyPull("normal-" + std::to_string(n)), client.Public));
    }
  }
  const CpuSplit cpus = splitCpus();
  // Phases of one second each, taken in turn: quiet, eight hostile clients, eight clients
  // sending normal requests back to back, so that the figures see the same machine (on a
  // shared machine the quiet figure alone moves several times over from one minute to
  // the next). A sample counts for the phase it began in, once that phase has run for a
  // tenth of a second (the clients start or stop meanwhile).
  enum Phase : int { quiet, underHostile, underNormal };
  constexpr auto kPhase = std::chrono::seconds(1);
  constexpr auto kSettle = std::chrono::milliseconds(100);
  std::atomic<bool> stop{false};
  std::atomic<int> phase{quiet};
  std::atomic<Clock::rep> phaseBegan{Clock::now().time_since_epoch().count()};
  struct Tally {
    std::atomic<long> sent{0}, refused{0}, cut{0};
  } tallies[2];
  std::vector<std::thread> load;
  for (const Phase mine : {underHostile, underNormal}) {
    for (int c = 0; c < kClients; ++c) {
      load.emplace_back([&, mine, c] {
        pinThisThread(cpus, false);
        const auto& bodies = (mine == underHostile ? hostile : normal)[static_cast<std::size_t>(c)];
        Tally& tally = tallies[mine == underHostile ? 0 : 1];
        // A server that refuses a body before it has all of it answers and closes: the
        // client then sees its 400 or a write cut off, and comes back on a new
        // connection, as a hostile client would.
        std::optional<Connection> conn;
        for (std::size_t i = 0; !stop; ++i) {
          if (phase != mine) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          try {
            if (!conn) conn.emplace(port);
            if (conn->exchange(http::verb::post, "/msg", bodies[i % bodies.size()]).first == 400)
              ++tally.refused;
          } catch (const std::exception&) {
            conn.reset();
            ++tally.cut;
          }
          ++tally.sent;
        }
      });
    }
  }
  std::vector<double> samples[3];
  std::thread sampler([&] {
    pinThisThread(cpus, true);
    Connection id(port);
    while (!stop) {
      const auto t = Clock::now();
      const int during = phase;
      const bool settled = t - Clock::time_point(Clock::duration(phaseBegan.load())) >= kSettle;
      id.exchange(http::verb::get, "/id");
      if (settled) samples[during].push_back(millisSince(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The server's CPU and the requests sent in each phase, past its settling time.
  struct Spent {
    double cpuSeconds = 0, seconds = 0;
    long requests = 0;
  } spent[3];
  const auto sentSoFar = [&](Phase p) {
    return p == quiet ? 0L : tallies[p == underHostile ? 0 : 1].sent.load();
  };
  for (int round = 0; round < seconds; ++round) {
    for (const Phase next : {quiet, underHostile, underNormal}) {
      phaseBegan = Clock::now().time_since_epoch().count();
      phase = next;
      std::this_thread::sleep_for(kSettle);
      const auto from = Clock::now();
      const double cpuFrom = kestobench::cpuSeconds(pid);
      const long sentFrom = sentSoFar(next);
      std::this_thread::sleep_for(kPhase - kSettle);
      Spent& s = spent[next];
      s.cpuSeconds += kestobench::cpuSeconds(pid) - cpuFrom;
      s.seconds += std::chrono::duration<double>(Clock::now() - from).count();
      s.requests += sentSoFar(next) - sentFrom;
    }
  }
  stop = true;
  sampler.join();
  for (auto& t : load) t.join();
  std::printf(
      "hostile key: subkey repeated about %d times, body %zu B; %d rounds of a quiet, a "
      "hostile and a normal second\n",
      copies, hostile[0][0].size(), seconds);
  const char* names[] = {"idle", "8 clients, subkey repeated ~", "8 clients, normal requests"};
  double p99[3];
  for (int k = 0; k < 3; ++k) {
    auto& ms = samples[k];
    p99[k] = kestobench::percentile(ms, 99);
    std::printf("%-44s /id p50 %8.2f ms  p99 %8.2f ms  (%zu samples)", names[k],
                kestobench::percentile(ms, 50), p99[k], ms.size());
    if (k > 0) {
      const Tally& tally = tallies[k - 1];
      std::printf(" | requests %ld, 400 %ld, cut off %ld", tally.sent.load(), tally.refused.load(),
                  tally.cut.load());
    }
    std::printf("\n");
    // Per request: what the phase took beyond the quiet seconds' rate (the sampler's own
    // requests and the server's idle work).
    const Spent& s = spent[k];
    const double quietRate = spent[quiet].cpuSeconds / spent[quiet].seconds;
    std::printf("%-44s server CPU %5.1f %% of a core", "", 100 * s.cpuSeconds / s.seconds);
    if (k > 0 && s.requests > 0) {
      std::printf(", %.0f us per request above the quiet seconds' (%ld requests)",
                  1e6 * (s.cpuSeconds - quietRate * s.seconds) / double(s.requests), s.requests);
    }
    std::printf("\n");
  }
  std::printf(
      "/id p99 under load: %.2f x idle with the hostile clients, %.2f x with the normal "
      "ones\n",
      p99[1] / p99[0], p99[2] / p99[0]);
}

// Offset, within the payload, of the first octet encrypted in its integrity-protected
// data packet: after the session key packet and the data packet's header and version.
std::size_t cipherStart(const std::string& payload) {
  const auto at = [&](std::size_t i) { return static_cast<uint8_t>(payload.at(i)); };
  if (at(0) != 0xC1 || at(1) >= 192) throw std::runtime_error("unexpected session key packet");
  const std::size_t data = 2 + at(1);
  if (at(data) != 0xD2 || at(data + 1) < 224 || at(data + 2) != 1)
    throw std::runtime_error("unexpected data packet");
  return data + 3;
}

std::string withPayload(const vevuzezu::PackedServerMessage& packed, std::string payload) {
  vevuzezu::PackedServerMessage copy = packed;
  copy.set_payload(std::move(payload));
  return copy.SerializeAsString();
}

void tampered(unsigned short port, int megabytes, int runs) {
  const std::string serverKey = kestobench::fetchServerKey(port);
  const auto client = newKeys();
  vevuzezu::ToServerMessage request;
  request.set_uuid("tampered");
  auto* m = request.add_messages();
  m->set_destination("bench-tampered");
  m->set_payload(std::string(static_cast<std::size_t>(megabytes) << 20, 'p'));
  vevuzezu::PackedServerMessage packed;
  if (!packed.ParseFromString(sealWithKey(client, serverKey, request, client.Public)))
    throw std::runtime_error("unreadable sealed request");
  const std::size_t start = cipherStart(packed.payload());
  // CFB: flipping a ciphertext octet flips the same plaintext octet. Octet 16 is the first
  // of the two repeated ones that the quick check compares; the last octet is the last of
  // the SHA-1 detection code.
  std::string quick = packed.payload();
  quick[start + 16] = static_cast<char>(quick[start + 16] ^ 0x01);
  std::string mdc = packed.payload();
  mdc.back() = static_cast<char>(mdc.back() ^ 0x01);
  const std::string quickBody = withPayload(packed, std::move(quick));
  const std::string mdcBody = withPayload(packed, std::move(mdc));

  Connection conn(port);
  std::vector<double> quickMs, mdcMs;
  int quickStatus = 0, mdcStatus = 0;
  (void)conn.exchange(http::verb::post, "/msg", mdcBody);  // warms the key caches
  auto send = [&](const std::string& body, std::vector<double>& ms) {
    const auto t = Clock::now();
    const int status = conn.exchange(http::verb::post, "/msg", body).first;
    ms.push_back(millisSince(t));
    return status;
  };
  // In turn, each first every other time: what one request leaves behind (memory to give
  // back, a busy thread) falls on both kinds alike.
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      quickStatus = send(quickBody, quickMs);
      mdcStatus = send(mdcBody, mdcMs);
    } else {
      mdcStatus = send(mdcBody, mdcMs);
      quickStatus = send(quickBody, quickMs);
    }
  }
  const double q = kestobench::percentile(quickMs, 50);
  const double d = kestobench::percentile(mdcMs, 50);
  std::printf("tampered %d MB request (%zu B), %d runs each\n", megabytes, quickBody.size(), runs);
  std::printf("  quick check broken:            status %d  median %8.1f ms\n", quickStatus, q);
  std::printf("  only detection code broken:    status %d  median %8.1f ms\n", mdcStatus, d);
  std::printf("  gap: %.1f %% of the smaller median\n", 100.0 * std::abs(d - q) / std::min(q, d));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto port = [&] { return static_cast<unsigned short>(std::atoi(argv[2])); };
  try {
    if (mode == "keys" && argc > 3) {
      std::vector<int> copies;
      for (int i = 5; i < argc; ++i) copies.push_back(std::atoi(argv[i]));
      if (copies.empty()) copies = {1000, 10000, 100000};
      keys(port(), std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 5, copies);
    } else if (mode == "idload" && argc > 3) {
      idload(port(), std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 10000,
             argc > 5 ? std::atoi(argv[5]) : 10);
    } else if (mode == "tampered" && argc > 2) {
      tampered(port(), argc > 3 ? std::atoi(argv[3]) : 20, argc > 4 ? std::atoi(argv[4]) : 15);
    } else {
      std::fprintf(stderr, "usage: see the comment at the top of bench/hostile_crypto.cpp\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_hostile_crypto %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  return 0;
}
