// What survives faults, counted by a checker that reads every acknowledgement and every
// delivery. Starts everything itself (redis-server, kestosrv instances sharing one identity)
// on loopback ports, with the fixtures of tests/support.
//
//   bench_fault_suite [faults] [--short] [--check] [--failover] [--seconds N]
//       Clients store messages (each asking for a receipt) and pull them through two
//       instances over one Redis with an append-only file, while faults are injected: an
//       instance killed (SIGKILL) and started again, Redis killed and started again on its
//       folder, pulls whose connection is reset while the reply comes in, and, at the end,
//       sealed requests captured during the run posted again. --failover: the store is a
//       cluster of three masters with a replica each, storereplicas 1, and a master is
//       killed (failover) instead of the lone Redis. A final drain without faults pulls
//       what is left. Prints the figures; --short is the CI version (about 20 s of faults);
//       --check exits 1 when a message no client sent was delivered, an acknowledged
//       message was lost (messages of pulls reset mid-reply included) or a replay was
//       accepted: the checks that a delivery which removes messages before their reply has
//       arrived cannot pass. The store keeps an append-only file written before each
//       answer (appendfsync always), so that what a Redis crash may lose is the store's
//       policy (see the durability table), not the server's doing. --no-kills:
//       resets and replays only, no process killed (a control run).
//
//   bench_fault_suite durability [--messages N] [--no-cluster] [--check]
//       The durability table: N messages (200) stored one per request and acknowledged, then
//       one crash, then everything pulled: how many acknowledged messages survived, for a
//       server crash, a Redis crash (stock snapshots only, append-only file every second,
//       append-only file always), and a cluster failover with storereplicas 0 and 1 (the
//       replica healthy, and the replica behind: stopped while the messages are stored).
//       --check exits 1 when a configuration that promises to keep every acknowledged
//       message did not; --no-cluster leaves out the failovers.
//
// Definitions the checker uses: acknowledged = a store answered 200 with a sealed reply
// carrying the request's uuid_ack; delivered = in a pull reply read whole; lost =
// acknowledged and never delivered, after the final drain; delivered without being stored
// = a delivered message no client sent; a replay = a sealed request answered 200 once,
// posted again unchanged; delivered twice: counted. Every message carries its own id in
// its payload (payloads are opaque to the server).

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/redis_cluster.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"

namespace {

using namespace std::chrono_literals;

// The lease of the instances' pulls (pulllease).
constexpr std::chrono::seconds kPullLease{2};
using Clock = std::chrono::steady_clock;
using kestotest::KestosrvProcess;
using kestotest::RedisCluster;
using kestotest::RedisServer;
using kestotest::TestClient;
using vevuzezu::FromServerMessage;
using vevuzezu::KeyPair;
using vevuzezu::ToServerMessage;

constexpr std::string_view kIdPrefix = "fault-suite|";

// Redis as `scripts/run.sh` starts it, and as it started before it kept a journal.
const std::vector<std::string> kAppendOnly = {"--appendonly", "yes", "--appendfsync", "everysec"};
const std::vector<std::string> kAppendAlways = {"--appendonly", "yes", "--appendfsync", "always"};
const std::vector<std::string> kStockSnapshots = {"--save", "3600 1 300 100 60 10000"};

std::string payloadOf(const std::string& id, std::size_t size) {
  std::string p = std::string(kIdPrefix) + id + "|";
  if (p.size() < size) p.append(size - p.size(), '.');
  return p;
}

// The id a payload carries; empty when it carries none (a message no client of ours sent).
std::string idOf(const std::string& payload) {
  if (!payload.starts_with(kIdPrefix)) return {};
  const auto end = payload.find('|', kIdPrefix.size());
  if (end == std::string::npos) return {};
  return payload.substr(kIdPrefix.size(), end - kIdPrefix.size());
}

// A POST to /msg on a fresh connection; status 0 when the connection failed.
TestClient::Exchange post(int port, std::string_view body) {
  try {
    const auto r = kestotest::httpRequest(port, "POST", "/msg", {}, body);
    return {r.status, r.body};
  } catch (const std::exception&) {
    return {0, {}};
  }
}

// kestosrv instances over one store, sharing one identity as instances behind a load balancer
// do; each can be killed and started again (on a new port) while clients keep going.
class Instances {
 public:
  Instances(int count, std::string storage, std::int64_t storeReplicas) {
    auto identity = vevuzezu::NewKeyPair();
    if (!identity) throw std::runtime_error("key pair: " + identity.error().what());
    identity_ = *identity;
    options_.withRedis = false;
    options_.env["KESTOSRV__STORAGE"] = std::move(storage);
    options_.env["KESTOSRV__PRIVATEKEY"] = identity_.Private;
    options_.env["KESTOSRV__PUBLICKEY"] = identity_.Public;
    options_.env["KESTOSRV__LOGLEVEL"] = "disabled";
    options_.env["KESTOSRV__STOREREPLICAS"] = std::to_string(storeReplicas);
    // A killed instance leaves the pulls it was answering leased: short leases, so that
    // the final drain finds their messages.
    options_.env["KESTOSRV__PULLLEASE"] = std::to_string(kPullLease.count());
    options_.env["KESTOSRV__METRICSPORT"] = "";
    for (int i = 0; i < count; ++i) {
      processes_.push_back(start());
      ports_.push_back(processes_.back()->port());
    }
  }

  int count() const { return static_cast<int>(processes_.size()); }
  int port(int i) {
    std::lock_guard lock(mu_);
    return ports_[static_cast<std::size_t>(i)];
  }
  const std::string& serverKey() const { return identity_.Public; }

  // SIGKILL, then a new process in its place.
  void restart(int i) {
    processes_[static_cast<std::size_t>(i)]->kill();
    processes_[static_cast<std::size_t>(i)] = start();
    std::lock_guard lock(mu_);
    ports_[static_cast<std::size_t>(i)] = processes_[static_cast<std::size_t>(i)]->port();
  }

 private:
  std::unique_ptr<KestosrvProcess> start() {
    auto p = std::make_unique<KestosrvProcess>(options_);
    if (!p->waitForPort()) throw std::runtime_error("kestosrv did not listen: " + p->errors());
    return p;
  }

  KeyPair identity_;
  KestosrvProcess::Options options_;
  std::vector<std::unique_ptr<KestosrvProcess>> processes_;
  std::mutex mu_;
  std::vector<int> ports_;
};

// A client's side of one store: seal, post, open, and check the acknowledgement.
struct StoreOutcome {
  bool acknowledged = false;
  int status = 0;
  std::string sealed;  // what was posted
};
StoreOutcome storeOnce(const TestClient& client, int port, const ToServerMessage& request) {
  StoreOutcome out;
  out.sealed = client.seal(request);
  const auto reply = post(port, out.sealed);
  out.status = reply.status;
  if (reply.status != 200) return out;
  auto opened = client.open(reply.body);
  out.acknowledged = opened.ok() && opened->uuid_ack() == request.uuid();
  return out;
}

// Pulls `keys` once through `port`: the ids of the messages of a reply read whole (payloads
// without an id come back as ""), or nullopt when there was no such reply.
std::optional<std::vector<std::string>> pullOnce(const TestClient& client, int port,
                                                 const std::vector<std::string>& keys,
                                                 std::int64_t timeout) {
  const auto reply = post(port, client.seal(kestotest::pullRequest(keys, timeout)));
  if (reply.status != 200) return std::nullopt;
  auto opened = client.open(reply.body);
  if (!opened) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& m : opened->chat()) ids.push_back(idOf(m.payload()));
  return ids;
}

// Pulls through `port` until `emptyInARow` replies in a row hand out nothing.
std::vector<std::string> drain(const TestClient& client, const std::function<int()>& port,
                               const std::vector<std::string>& keys, int emptyInARow = 3) {
  std::vector<std::string> out;
  int empty = 0;
  int failures = 0;
  while (empty < emptyInARow && failures < 200) {
    auto ids = pullOnce(client, port(), keys, 0);
    if (!ids) {
      if (std::getenv("KESTO_FAULTS_DEBUG") != nullptr) std::fprintf(stderr, "pull failed\n");
      ++failures;
      std::this_thread::sleep_for(100ms);  // a store still coming back
      continue;
    }
    empty = ids->empty() ? empty + 1 : 0;
    out.insert(out.end(), ids->begin(), ids->end());
  }
  return out;
}

// The replica of `master` in `cluster`.
RedisServer& replicaOf(const RedisCluster& cluster, const RedisServer& master) {
  for (auto* n : cluster.nodes()) {
    const auto info = n->command({"INFO", "replication"}).str();
    if (n != &master && info.find("role:slave") != std::string::npos &&
        info.find("master_port:" + std::to_string(master.port()) + "\r") != std::string::npos) {
      return *n;
    }
  }
  throw std::runtime_error("no replica of the master found");
}

// Whether `master` has a replica that is in sync (a new replica's first copy only starts after
// the store's diskless-sync delay of a few seconds).
bool replicaInSync(const RedisServer& master) {
  try {
    const auto info = master.command({"INFO", "replication"}).str();
    return info.find("connected_slaves:0") == std::string::npos &&
           info.find("state=online") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// Kills `master` and waits until `replica` has taken over its slots (the cluster counts as up
// meanwhile, as cluster-require-full-coverage is off, so the promotion itself is waited for);
// then starts `master` again, which comes back as the new master's replica, and waits until it
// is in sync: with storereplicas 1 nothing could be written before.
void failOver(RedisCluster& cluster, RedisServer& master, RedisServer& replica) {
  master.kill();
  replica.resume();
  const bool promoted = kestotest::waitUntil(
      [&] {
        try {
          return replica.command({"ROLE"}).elements().at(0).str() == "master";
        } catch (const std::exception&) {
          return false;
        }
      },
      60s, 50ms);
  // Every node must know of the promotion before the old master (empty: the nodes keep no
  // files) is back, or it could claim its slots again.
  const bool agreed = promoted && cluster.waitHealthy(60);
  master.start();
  if (!agreed || !kestotest::waitUntil([&] { return replicaInSync(replica); }, 60s, 50ms) ||
      !cluster.waitHealthy(60)) {
    std::fprintf(stderr, "no failover\n");
  }
}

// ---------------------------------------------------------------------------------------
// The length of a whole answer (head and body) of which `start` is the beginning, once its
// head is complete; std::nullopt before.
std::optional<std::size_t> wholeReplyLength(const std::string& start) {
  const auto blank = start.find("\r\n\r\n");
  if (blank == std::string::npos) return std::nullopt;
  constexpr std::string_view kLength = "Content-Length: ";
  const auto at = start.find(kLength);
  if (at == std::string::npos || at > blank) return std::nullopt;
  return blank + 4 + std::strtoull(start.c_str() + at + kLength.size(), nullptr, 10);
}

// Reads from `fd` into `out` until it holds `size` octets or the connection ends.
void readAll(int fd, std::string& out, std::size_t size) {
  char buf[16384];
  while (out.size() < size) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The fault suite.

struct SuiteOptions {
  bool shortRun = false;
  bool check = false;
  bool failover = false;
  bool kills = true;  // false: only resets and replays, as a control
  int seconds = 120;
  int senders = 6;
  int pullers = 2;
  int lookupKeys = 8;
};

// Everything the clients saw, for the checker.
class Ledger {
 public:
  void sent(const std::string& id, bool resetKey) {
    std::lock_guard lock(mu_);
    sent_.insert(id);
    if (resetKey) resetKeyIds_.insert(id);
  }
  void acknowledged(const std::string& id) {
    std::lock_guard lock(mu_);
    acknowledged_.insert(id);
  }
  void delivered(const std::vector<std::string>& ids) {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) ++delivered_[id];
  }
  void refused(int status) {
    std::lock_guard lock(mu_);
    ++refusals_[status];
  }
  // The delivery ids the store holds receipts for: a receipt is written when a pull hands the
  // message out, so a lost message with a receipt went into a reply that never arrived; one
  // without was taken by a pull that ended before that step, or never taken.
  void receipted(const std::vector<std::string>& ids) {
    std::lock_guard lock(mu_);
    receipted_.insert(ids.begin(), ids.end());
  }

  struct Figures {
    std::size_t sent = 0, acknowledged = 0, delivered = 0;
    std::size_t lost = 0, lostOfResetKeys = 0, phantom = 0, twice = 0;
    std::size_t lostNeverHandedOut = 0, deliveredWithoutReceipt = 0;
    std::map<int, int> refusals;
    std::vector<std::string> lostSample;
  };
  Figures figures() const {
    std::lock_guard lock(mu_);
    Figures f;
    f.sent = sent_.size();
    f.acknowledged = acknowledged_.size();
    f.refusals = refusals_;
    for (const auto& [id, n] : delivered_) {
      if (id.empty() || !sent_.contains(id)) {
        f.phantom += static_cast<std::size_t>(n);
        continue;
      }
      ++f.delivered;
      if (n > 1) f.twice += static_cast<std::size_t>(n - 1);
      if (!receipted_.contains(id)) ++f.deliveredWithoutReceipt;
    }
    for (const auto& id : acknowledged_) {
      if (delivered_.contains(id)) continue;
      if (!receipted_.contains(id)) ++f.lostNeverHandedOut;
      if (resetKeyIds_.contains(id)) {
        ++f.lostOfResetKeys;
      } else {
        ++f.lost;
      }
      if (f.lostSample.size() < 5) f.lostSample.push_back(id);
    }
    return f;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> sent_, acknowledged_, resetKeyIds_, receipted_;
  std::map<std::string, int> delivered_;
  std::map<int, int> refusals_;
};

// A pull whose connection is reset while the reply comes in: a small receive window keeps most
// of a large reply in the server's hands, a few octets are read, then the connection is reset.
// Should the whole reply have reached this host's buffers by then (a small one), the client
// has it: it is read and its messages count as delivered, since the server was right to take
// them. True when some of the reply had arrived.
bool pullAndReset(const TestClient& client, int port, const std::vector<std::string>& keys,
                  Ledger& ledger) {
  const std::string request = kestotest::postOf(client.seal(kestotest::pullRequest(keys, 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int window = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool midReply = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
      char some[512];
      const ssize_t n = ::recv(fd, some, sizeof some, 0);
      midReply = n > 0;
      if (midReply) {
        std::string reply(some, static_cast<std::size_t>(n));
        if (const auto whole = wholeReplyLength(reply)) {
          int pending = 0;
          ::ioctl(fd, FIONREAD, &pending);
          if (reply.size() + static_cast<std::size_t>(pending) >= *whole) {
            readAll(fd, reply, *whole);
            if (auto opened = client.open(reply.substr(reply.find("\r\n\r\n") + 4))) {
              std::vector<std::string> ids;
              for (const auto& m : opened->chat()) ids.push_back(idOf(m.payload()));
              ledger.delivered(ids);
            }
          }
        }
      }
    }
  }
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return midReply;
}

int runSuite(const SuiteOptions& o) {
  // The store: one Redis with an append-only file, or a cluster with a replica per master.
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<RedisCluster> cluster;
  std::string storage;
  if (o.failover) {
    cluster = std::make_unique<RedisCluster>(3, 1);
    for (auto* n : cluster->nodes()) {
      if (n->command({"ROLE"}).elements().at(0).str() != "master") continue;
      if (!kestotest::waitUntil([&] { return replicaInSync(*n); }, 60s, 50ms)) {
        throw std::runtime_error("a replica did not catch up with its master");
      }
    }
    storage = "redis-cluster://" + cluster->seeds();
  } else {
    redis = std::make_unique<RedisServer>(kAppendAlways);
    storage = "redis://" + redis->address();
  }
  Instances instances(2, storage, o.failover ? 1 : 0);

  std::vector<std::string> keys, resetKeys;
  for (int i = 0; i < o.lookupKeys; ++i) keys.push_back("fs-k" + std::to_string(i));
  for (int i = 0; i < 2; ++i) resetKeys.push_back("fs-r" + std::to_string(i));
  std::vector<std::string> allKeys = keys;
  allKeys.insert(allKeys.end(), resetKeys.begin(), resetKeys.end());

  Ledger ledger;
  std::atomic<bool> stop{false};
  std::atomic<int> resets{0}, resetsMidReply{0};
  std::mutex capturedMu;
  std::vector<std::pair<std::string, int>> captured;  // sealed requests answered 200, instance
  constexpr std::size_t kCaptured = 20;
  const auto capture = [&](const std::string& sealed, int instance) {
    std::lock_guard lock(capturedMu);
    if (captured.size() < kCaptured) captured.emplace_back(sealed, instance);
  };

  // Made here so that their receipts can be read at the end.
  std::vector<TestClient> senders;
  for (int s = 0; s < o.senders; ++s)
    senders.emplace_back(instances.port(0), instances.serverKey());
  std::vector<std::thread> threads;
  for (int s = 0; s < o.senders; ++s) {
    threads.emplace_back([&, s] {
      const TestClient& client = senders[static_cast<std::size_t>(s)];
      for (int seq = 0; !stop; ++seq) {
        const std::string id = "c" + std::to_string(s) + "-" + std::to_string(seq);
        // One message in four goes where pulls are reset: large, so that a reply outgrows
        // the resetting client's window.
        const bool toReset = seq % 4 == 3;
        const auto& key = toReset ? resetKeys[static_cast<std::size_t>(seq / 4) % resetKeys.size()]
                                  : keys[static_cast<std::size_t>(seq) % keys.size()];
        auto request = kestotest::storeRequest(
            {kestotest::userMessage(key, payloadOf(id, toReset ? 16384 : 200), id)}, "",
            "req-" + id);
        ledger.sent(id, toReset);
        // Sent again (sealed anew) until acknowledged, as a client does; a sender stopped
        // meanwhile leaves the message sent, unacknowledged.
        for (int attempt = 0; !stop || attempt == 0; ++attempt) {
          const int instance = (seq + attempt) % instances.count();
          auto r = storeOnce(client, instances.port(instance), request);
          if (r.acknowledged) {
            ledger.acknowledged(id);
            capture(r.sealed, instance);
            break;
          }
          ledger.refused(r.status);
          if (attempt >= 100) break;
          std::this_thread::sleep_for(50ms);  // paces the retries while a store comes back
        }
      }
    });
  }
  for (int p = 0; p < o.pullers; ++p) {
    threads.emplace_back([&, p] {
      const TestClient client(instances.port(0), instances.serverKey());
      for (int n = 0; !stop; ++n) {
        if (auto ids = pullOnce(client, instances.port((p + n) % instances.count()), allKeys, 1)) {
          ledger.delivered(*ids);
        } else {
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  threads.emplace_back([&] {
    const TestClient client(instances.port(0), instances.serverKey());
    for (int n = 0; !stop; ++n) {
      ++resets;
      if (pullAndReset(client, instances.port(n % instances.count()), resetKeys, ledger)) {
        ++resetsMidReply;
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // The faults, spread over the run.
  struct Fault {
    std::string name;
    std::function<void()> inject;
  };
  std::vector<Fault> faults = {
      {"instance 0 killed and started again", [&] { instances.restart(0); }},
      {o.failover ? "a master killed (failover), later started again"
                  : "Redis killed and started again on its folder",
       [&] {
         if (!o.failover) {
           redis->kill();
           redis->start();
           return;
         }
         auto& victim = cluster->masterOfKey("msg:" + keys[0]);
         failOver(*cluster, victim, replicaOf(*cluster, victim));
       }},
      {"instance 1 killed and started again", [&] { instances.restart(1); }},
  };
  const auto started = Clock::now();
  const std::chrono::milliseconds slot(o.seconds * 1000 / static_cast<int>(faults.size() + 1));
  int injected = 0;
  for (std::size_t round = 0; Clock::now() - started < std::chrono::seconds(o.seconds); ++round) {
    std::this_thread::sleep_until(started + slot * static_cast<long>(round + 1));
    if (Clock::now() - started >= std::chrono::seconds(o.seconds)) break;
    const auto& f = faults[round % faults.size()];
    std::printf("  %5.1f s  %s%s\n", std::chrono::duration<double>(Clock::now() - started).count(),
                f.name.c_str(), o.kills ? "" : " (skipped: --no-kills)");
    std::fflush(stdout);
    if (o.kills) {
      f.inject();
      ++injected;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();

  // Replays: each captured request posted again, once to the instance that took it and once to
  // the other.
  int replays = 0, replaysAccepted = 0;
  std::map<int, int> replayStatuses;
  for (const auto& [sealed, instance] : captured) {
    for (int i : {instance, (instance + 1) % instances.count()}) {
      const auto r = post(instances.port(i), sealed);
      ++replays;
      ++replayStatuses[r.status];
      if (r.status == 200) ++replaysAccepted;
    }
  }

  // The final drain, with no faults, once the leases a killed instance left have run out.
  std::this_thread::sleep_for(kPullLease + 1s);
  const TestClient drainer(instances.port(0), instances.serverKey());
  ledger.delivered(drain(
      drainer, [&] { return instances.port(0); }, allKeys));
  for (const auto& sender : senders) {
    const std::string key = "dvy:" + sender.keys().Public;
    const auto receipts = cluster ? kestotest::StoreProbe(*cluster).zset(key)
                                  : kestotest::StoreProbe(*redis).zset(key);
    std::vector<std::string> ids;
    for (const auto& [id, second] : receipts) ids.push_back(id);
    ledger.receipted(ids);
  }

  const auto f = ledger.figures();
  std::printf("\nfault suite: %s store, %d instances, %d s, %d faults injected\n",
              o.failover ? "cluster (3 masters + 3 replicas, storereplicas 1)"
                         : "one Redis (appendonly, always)",
              instances.count(), o.seconds, injected);
  std::printf("  messages sent %zu, acknowledged %zu, delivered %zu\n", f.sent, f.acknowledged,
              f.delivered);
  std::printf("  store attempts refused:");
  for (const auto& [status, n] : f.refusals) std::printf(" %d x%d", status, n);
  std::printf("\n  pulls reset %d (%d mid-reply)\n", resets.load(), resetsMidReply.load());
  std::printf("  acknowledged and lost:            %zu\n", f.lost);
  std::printf(
      "    of all lost, no receipt:        %zu (taken by a pull that ended before it recorded "
      "receipts, or never taken)\n",
      f.lostNeverHandedOut);
  std::printf("  of pulls reset mid-reply, lost:   %zu\n", f.lostOfResetKeys);
  std::printf("  delivered without being stored:   %zu\n", f.phantom);
  std::printf("  replays accepted:                 %d of %d\n", replaysAccepted, replays);
  std::printf("  delivered twice:                  %zu\n", f.twice);
  std::printf("  delivered, no receipt recorded:   %zu\n", f.deliveredWithoutReceipt);
  for (const auto& id : f.lostSample) std::printf("  lost, for example: %s\n", id.c_str());
  std::printf("  replay statuses:");
  for (const auto& [status, n] : replayStatuses) std::printf(" %d x%d", status, n);
  std::printf("\n");

  if (!o.check) return 0;
  // The suite ran; nothing was delivered that no client sent, nothing acknowledged was lost
  // whatever the fault, and no replay was accepted. A reset client whose buffers held the
  // whole reply read it (pullAndReset), so a loss here is the server's.
  const bool ok = f.phantom == 0 && f.acknowledged > 0 && f.delivered > 0 && replaysAccepted == 0 &&
                  f.lost == 0 && f.lostOfResetKeys == 0;
  std::printf("check: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// The durability table.

struct Survival {
  int acknowledged = 0;
  int survived = 0;
};

// Stores `messages` messages under `key`, one request each, `parallel` at a time; the ids of
// those acknowledged.
std::set<std::string> storeMany(Instances& instances, const std::string& key, int messages,
                                int parallel) {
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      const TestClient client(instances.port(0), instances.serverKey());
      for (int i = next++; i < messages; i = next++) {
        const std::string id = key + "-" + std::to_string(i);
        auto r = storeOnce(client, instances.port(0),
                           kestotest::storeRequest(
                               {kestotest::userMessage(key, payloadOf(id, 200))}, "", "req-" + id));
        if (r.acknowledged) {
          std::lock_guard lock(mu);
          acknowledged.insert(id);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return acknowledged;
}

Survival survivors(Instances& instances, const std::set<std::string>& acknowledged,
                   const std::string& key) {
  const TestClient client(instances.port(0), instances.serverKey());
  const auto pulled = drain(client, [&] { return instances.port(0); }, {key});
  if (std::getenv("KESTO_FAULTS_DEBUG") != nullptr) {
    std::fprintf(stderr, "pulled %zu\n", pulled.size());
  }
  Survival s;
  s.acknowledged = static_cast<int>(acknowledged.size());
  for (const auto& id : std::set<std::string>(pulled.begin(), pulled.end())) {
    if (acknowledged.contains(id)) ++s.survived;
  }
  return s;
}

void row(const char* what, const Survival& s) {
  std::printf("| %-58s | %4d | %4d |\n", what, s.acknowledged, s.survived);
  std::fflush(stdout);
}

// One Redis, `args` added to its command line; `crash` is done right after the last
// acknowledgement.
Survival singleCrash(int messages, const std::vector<std::string>& args, bool killServer) {
  RedisServer redis(args);
  Instances instances(1, "redis://" + redis.address(), 0);
  const auto acknowledged = storeMany(instances, "dur", messages, 1);
  if (killServer) {
    instances.restart(0);
  } else {
    redis.kill();
    redis.start();
  }
  return survivors(instances, acknowledged, "dur");
}

// A cluster of three masters with a replica each; the master holding the messages is killed
// right after the last acknowledgement and its replica takes over. `replicaBehind`: the
// replica is stopped (SIGSTOP) and its link cut while the messages are stored, and resumed
// once its master is gone, as a replica far behind its master would be.
Survival failover(int messages, std::int64_t storeReplicas, bool replicaBehind) {
  RedisCluster cluster(3, 1);
  Instances instances(1, "redis-cluster://" + cluster.seeds(), storeReplicas);
  const std::string key = "dur";
  auto& master = cluster.masterOfKey("msg:" + key);
  auto& replica = replicaOf(cluster, master);
  if (!kestotest::waitUntil([&] { return replicaInSync(master); }, 60s, 50ms)) {
    throw std::runtime_error("the replica did not catch up with its master");
  }
  // A replica that was away may still take over: what it lost is what this row measures.
  replica.command({"CONFIG", "SET", "cluster-replica-validity-factor", "0"});
  if (replicaBehind) {
    // Far behind: stopped, and its link cut by the master, so nothing written from now on
    // reaches it (what the link had carried already waits in its socket).
    replica.pause();
    master.command({"CLIENT", "KILL", "TYPE", "replica"});
  }
  const auto acknowledged = storeMany(instances, key, messages, replicaBehind ? 8 : 1);
  failOver(cluster, master, replica);
  if (std::getenv("KESTO_FAULTS_DEBUG") != nullptr) {
    const auto r = replica.command({"ZCARD", "msg:" + key});
    std::fprintf(stderr, "acknowledged %zu, on the promoted replica: %s %lld\n",
                 acknowledged.size(), r.isError() ? r.str().c_str() : "",
                 static_cast<long long>(r.isInteger() ? r.integer() : -1));
  }
  return survivors(instances, acknowledged, key);
}

// Prints the table; with `check`, fails (1) when a row that must keep every acknowledged
// message did not: the server crash, Redis crashes with the append-only file, and failovers
// with storereplicas 1.
int runDurability(int messages, bool withCluster, bool check) {
  bool ok = true;
  const auto must = [&](const char* what, const Survival& s) {
    row(what, s);
    ok = ok && s.acknowledged > 0 && s.survived == s.acknowledged;
  };
  std::printf("%d messages, one per request, each acknowledged before the crash\n\n", messages);
  std::printf("| %-58s | %4s | %4s |\n", "store configuration and crash", "ack", "kept");
  std::printf("|%s|------|------|\n", std::string(60, '-').c_str());
  must("server crash (SIGKILL, restarted), Redis appendonly everysec",
       singleCrash(messages, kAppendOnly, true));
  row("Redis crash (SIGKILL, restarted), stock snapshots only",
      singleCrash(messages, kStockSnapshots, false));
  must("Redis crash (SIGKILL, restarted), appendonly everysec",
       singleCrash(messages, kAppendOnly, false));
  must("Redis crash (SIGKILL, restarted), appendonly always",
       singleCrash(messages, kAppendAlways, false));
  if (withCluster) {
    row("failover, replica up to date, storereplicas 0", failover(messages, 0, false));
    must("failover, replica up to date, storereplicas 1", failover(messages, 1, false));
    const int few = std::min(messages, 40);  // each waits the command time-out when refused
    row("failover, replica behind, storereplicas 0", failover(few, 0, true));
    // Nothing is acknowledged there: what was acknowledged (nothing) was kept.
    row("failover, replica behind, storereplicas 1", failover(few, 1, true));
  }
  if (!check) return 0;
  std::printf("check: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "durability") {
      int messages = 200;
      bool withCluster = true, check = false;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--messages" && i + 1 < args.size()) {
          messages = std::stoi(args[++i]);
        } else if (args[i] == "--no-cluster") {
          withCluster = false;
        } else if (args[i] == "--check") {
          check = true;
        } else {
          std::fprintf(stderr, "unknown argument %s\n", args[i].c_str());
          return 2;
        }
      }
      return runDurability(messages, withCluster, check);
    }
    SuiteOptions o;
    o.failover = std::getenv("KESTO_CLUSTER_FAILOVER") != nullptr;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "faults") continue;
      if (args[i] == "--short") {
        o.shortRun = true;
        o.seconds = 20;
        o.senders = 3;
        o.lookupKeys = 4;
      } else if (args[i] == "--check") {
        o.check = true;
      } else if (args[i] == "--no-kills") {
        o.kills = false;
      } else if (args[i] == "--failover") {
        o.failover = true;
      } else if (args[i] == "--seconds" && i + 1 < args.size()) {
        o.seconds = std::stoi(args[++i]);
      } else {
        std::fprintf(stderr,
                     "unknown argument %s (see the comment at the top of fault_suite.cpp)\n",
                     args[i].c_str());
        return 2;
      }
    }
    return runSuite(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fault_suite: %s\n", e.what());
    return 1;
  }
}
