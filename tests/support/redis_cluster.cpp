#include "tests/support/redis_cluster.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestotest {

namespace {

using vevuzezu::server::Reply;

// A paused node still counts as running, so its command times out and the catch turns that into
// false; callers can go over nodes_ without guarding against dead ones.
bool isMaster(const RedisServer& n) {
  if (!n.running()) return false;
  try {
    auto r = n.command({"ROLE"});
    return r.isArray() && !r.elements().empty() && r.elements()[0].str() == "master";
  } catch (const std::exception&) {
    return false;
  }
}

// CLUSTER SLOTS as "from-to:port" lines, masters only, in slot order.
std::string slotTable(const RedisServer& n) {
  auto r = n.command({"CLUSTER", "SLOTS"});
  std::vector<std::pair<long long, std::string>> rows;
  for (const auto& e : r.elements()) {
    const auto& f = e.elements();
    if (f.size() < 3 || f[2].elements().size() < 2) continue;
    rows.emplace_back(f[0].integer(), std::to_string(f[0].integer()) + "-" +
                                          std::to_string(f[1].integer()) + ":" +
                                          std::to_string(f[2].elements()[1].integer()));
  }
  // Nodes may list the ranges in different orders, and waitHealthy compares the tables as text.
  // Sorting goes by the number of the first slot; a row reads like "0-5460:7001".
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (auto& [from, row] : rows) out += row + "\n";
  return out;
}

}  // namespace

std::unique_ptr<RedisServer> RedisCluster::startNode() {
  // The cluster bus needs a port of its own; another process may take it meanwhile.
  for (int attempt = 0;; ++attempt) {
    try {
      std::vector<std::string> args = {
          "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
          "--cluster-node-timeout", "1000", "--cluster-port", std::to_string(freePort()),
          // A master that is down fails its own slots only, not the whole cluster.
          "--cluster-require-full-coverage", "no"};
      if (access_.tls != nullptr) {
        args.insert(args.end(), {"--tls-cluster", "yes", "--tls-replication", "yes"});
      }
      args.insert(args.end(), nodeArgs_.begin(), nodeArgs_.end());
      return std::make_unique<RedisServer>(std::move(args), access_);
    } catch (const std::exception&) {
      if (attempt == 3) throw;
    }
  }
}

RedisCluster::RedisCluster(int masters, int replicas, RedisAccess access,
                           std::vector<std::string> nodeArgs)
    : access_(std::move(access)), nodeArgs_(std::move(nodeArgs)) {
  const int total = masters * (1 + replicas);
  for (int i = 0; i < total; ++i) nodes_.push_back(startNode());
  std::string cmd = "redis-cli --cluster create";
  for (const auto& n : nodes_) cmd += " " + n->address();
  cmd += " --cluster-replicas " + std::to_string(replicas) + " --cluster-yes";
  if (access_.tls != nullptr) {
    const TestCertificates& t = *access_.tls;
    cmd += " --tls --cacert '" + t.caFile() + "' --cert '" + t.clientCertificate() + "' --key '" +
           t.clientKey() + "'";
  }
  if (!access_.password.empty()) {
    // Through the environment: never on a command line others can read.
    cmd = "REDISCLI_AUTH='" + access_.password + "' " + cmd;
    if (!access_.user.empty()) cmd += " --user '" + access_.user + "'";
  }
  const auto log = std::filesystem::temp_directory_path() /
                   ("kesto-cluster-create-" + std::to_string(nodes_.front()->port()) + ".log");
  const int rc = std::system((cmd + " >" + log.string() + " 2>&1").c_str());
  const std::string text = readAll(log);
  std::error_code ec;
  std::filesystem::remove(log, ec);
  if (rc != 0) throw std::runtime_error("redis-cli --cluster create failed:\n" + text);
  if (!waitHealthy()) {
    std::string logs;
    for (const auto& n : nodes_) logs += n->log();
    throw std::runtime_error("the redis cluster did not come up:\n" + logs);
  }
}

RedisCluster::~RedisCluster() = default;

std::string RedisCluster::seeds() const {
  std::string out;
  for (const auto& n : nodes_) out += (out.empty() ? "" : ",") + n->address();
  return out;
}

std::vector<RedisServer*> RedisCluster::nodes() const {
  std::vector<RedisServer*> out;
  for (const auto& n : nodes_) out.push_back(n.get());
  return out;
}

RedisServer* RedisCluster::anyRunning() const {
  for (const auto& n : nodes_) {
    if (n->running()) return n.get();
  }
  throw std::runtime_error("no node of the cluster is running");
}

// The slot depends on the key's bytes alone, so it does not matter which node answers.
int RedisCluster::slotOf(const std::string& key) const {
  return static_cast<int>(anyRunning()->command({"CLUSTER", "KEYSLOT", key}).integer());
}

RedisServer& RedisCluster::masterOf(int slot) const {
  // Asked of a master: a replica's view may lag behind a move.
  RedisServer* ask = anyRunning();
  for (const auto& n : nodes_) {
    if (isMaster(*n)) {
      ask = n.get();
      break;
    }
  }
  auto r = ask->command({"CLUSTER", "SLOTS"});
  for (const auto& e : r.elements()) {
    const auto& f = e.elements();
    // Both ends of a range belong to it: slot 5461 passes over 0-5460 and matches 5461-10922. The
    // nodes share one address, so the port alone identifies the master.
    if (f.size() < 3 || slot < f[0].integer() || slot > f[1].integer()) continue;
    const auto port = f[2].elements()[1].integer();
    for (const auto& n : nodes_) {
      if (n->port() == port) return *n;
    }
  }
  throw std::runtime_error("no master serves slot " + std::to_string(slot));
}

RedisServer& RedisCluster::masterOfKey(const std::string& key) const {
  return masterOf(slotOf(key));
}

std::vector<long long> RedisCluster::keysPerNode() const {
  std::vector<long long> out;
  for (const auto& n : nodes_) out.push_back(isMaster(*n) ? n->command({"DBSIZE"}).integer() : 0);
  return out;
}

void RedisCluster::flushAll() const {
  for (const auto& n : nodes_) {
    // Replicas refuse writes by default and receive the flush from their master.
    if (isMaster(*n)) n->flushAll();
  }
}

bool RedisCluster::waitHealthy(int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = true;
    std::string table;
    try {
      for (const auto& n : nodes_) {
        if (!n->running()) continue;
        auto info = n->command({"CLUSTER", "INFO"}).str();
        if (info.find("cluster_state:ok") == std::string::npos) ok = false;
        auto t = slotTable(*n);
        // An empty table means that no slots are known yet. Comparing each node with the one
        // before is enough, because one difference fails the whole round, and the next round
        // starts with an empty table. cluster_state:ok alone would not show that two nodes name
        // different masters.
        if (t.empty() || (!table.empty() && t != table)) ok = false;
        table = t;
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string RedisCluster::idOf(const RedisServer& node) {
  return node.command({"CLUSTER", "MYID"}).str();
}

void RedisCluster::moveSlot(int slot, RedisServer& to, const std::function<void()>& midway) {
  RedisServer& from = masterOf(slot);
  if (&from == &to) return;
  const std::string s = std::to_string(slot);
  const auto check = [](const Reply& r, const char* what) {
    if (r.isError()) throw std::runtime_error(std::string(what) + ": " + r.str());
  };
  // The target is prepared first: once the source is MIGRATING, it answers ASK for keys it does
  // not hold and so sends clients to the target, which must already be IMPORTING.
  check(to.command({"CLUSTER", "SETSLOT", s, "IMPORTING", idOf(from)}), "SETSLOT IMPORTING");
  check(from.command({"CLUSTER", "SETSLOT", s, "MIGRATING", idOf(to)}), "SETSLOT MIGRATING");
  if (midway) midway();
  // Keys move in batches of up to 100 until the source reports none: 250 keys take three batches
  // and a fourth, empty answer. The source refuses to hand over a slot in which it still holds
  // keys.
  for (;;) {
    auto keys = from.command({"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (keys.elements().empty()) break;
    // The empty argument stands where a single key would go; MIGRATE then takes the names after
    // KEYS. The 0 is the database and 5000 the time-out in milliseconds.
    std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", std::to_string(to.port()), "", "0",
                                        "5000",    "KEYS"};
    for (const auto& k : keys.elements()) migrate.push_back(k.str());
    check(from.command(migrate), "MIGRATE");
  }
  const std::string id = idOf(to);
  // The target takes ownership first; otherwise the source would redirect clients to a node that
  // still sends them back.
  check(to.command({"CLUSTER", "SETSLOT", s, "NODE", id}), "SETSLOT NODE");
  check(from.command({"CLUSTER", "SETSLOT", s, "NODE", id}), "SETSLOT NODE");
  // The other masters are told directly instead of waiting for the news to spread between nodes;
  // an error reply here is ignored.
  for (const auto& n : nodes_) {
    if (n.get() != &to && n.get() != &from && isMaster(*n)) {
      (void)n->command({"CLUSTER", "SETSLOT", s, "NODE", id});
    }
  }
}

}  // namespace kestotest
