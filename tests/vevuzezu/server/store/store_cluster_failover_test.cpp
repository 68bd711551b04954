// A master of a 3-master, 3-replica cluster stops while a client keeps storing and
// pulling: no message whose store was acknowledged is lost, and the slots of the stopped
// master are served again soon after its replica took over. Starts six redis-server
// processes and waits for a failover: opt-in with KESTO_CLUSTER_FAILOVER=1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/io_threads.hpp"
#include "tests/support/redis_cluster.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StoreClusterFailover, NoAcknowledgedMessageLostAndServiceBack) {
  if (std::getenv("KESTO_CLUSTER_FAILOVER") == nullptr) {
    GTEST_SKIP() << "set KESTO_CLUSTER_FAILOVER=1 to run (six redis-server processes)";
  }
  kestotest::RedisCluster cluster(3, 1);
  kestotest::IoThreads io(2);
  StoreOptions o;
  o.clusterSeeds = cluster.seeds();
  o.commandTimeout = 2000ms;
  auto client = StoreClient::create(io.executor(), o);
  ASSERT_TRUE(client) << client.error().what();
  auto run = [&](std::vector<std::string> args) {
    return io.run([&] { return (*client)->command(args); });
  };

  // Lookup keys spread over the slots; each stored member is pulled once at most.
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("msg:f" + std::to_string(i));
  auto& victim = cluster.masterOfKey(keys[0]);
  std::set<std::string> acknowledged;
  std::set<std::string> pulled;
  const auto pullAll = [&] {
    for (const auto& k : keys) {
      auto r = run({"ZPOPMIN", k, "100"});
      if (!r) return false;
      for (std::size_t i = 0; i + 1 < r->elements().size(); i += 2) {
        pulled.insert(r->elements()[i].str());
      }
    }
    return true;
  };

  std::optional<Clock::time_point> stoppedAt;
  // When the current outage began; failing tells whether there is one (a plain time point
  // beside a flag: GCC 12 at -O3 takes an optional one for uninitialized, falsely).
  bool failing = false;
  Clock::time_point failingSince{};
  Clock::duration longestOutage{};
  std::thread stopper;
  for (int round = 0; round < 400; ++round) {
    if (round == 50) {
      stoppedAt = Clock::now();
      // SIGTERM: the master lets its replica catch up before it exits, as an operator's
      // stop does; what it acknowledged is on the replica.
      stopper = std::thread([&victim] { victim.stop(); });
    }
    const std::string& key = keys[static_cast<std::size_t>(round) % keys.size()];
    const std::string member = "m" + std::to_string(round);
    auto stored = run({"ZADD", key, std::to_string(round), member});
    if (stored) {
      acknowledged.insert(member);
      if (failing) longestOutage = std::max(longestOutage, Clock::now() - failingSince);
      failing = false;
    } else if (!failing) {
      failing = true;
      failingSince = Clock::now();
    }
    if (round % 10 == 9) (void)pullAll();
    std::this_thread::sleep_for(10ms);
  }
  stopper.join();
  ASSERT_TRUE(cluster.waitHealthy(30));
  ASSERT_TRUE(pullAll());
  for (const auto& m : acknowledged) EXPECT_TRUE(pulled.count(m)) << m << " was lost";
  EXPECT_FALSE(failing) << "the stopped master's slots were not served again";
  // Detection and promotion take a few node time-outs (1 s); the client then follows at
  // once. The bound keeps a client that never follows from passing, it measures nothing.
  EXPECT_LT(longestOutage, 10s);
}

}  // namespace
}  // namespace vevuzezu::server
