#pragma once
// A real Redis Cluster for tests: `masters` redis-server processes (and `replicas` per
// master) started in cluster mode on free loopback ports, joined with
// `redis-cli --cluster create`, and waited for until every node agrees that the cluster is
// up. Each node is a RedisServer (its own directory, killed with the test process); the
// whole cluster stops when the object goes away.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/redis_server.hpp"

namespace kestotest {

class RedisCluster {
 public:
  // The node time-out is short (1 s) so that a failover takes a second or two. Throws
  // std::runtime_error, with the nodes' logs, when the cluster does not come up. With
  // `access.tls` every node speaks TLS only, to clients, on the cluster bus and between
  // master and replica. `nodeArgs` are appended to every node's command line (the store's
  // own requirements, such as "--requirepass"; `access` says how the fixture logs in).
  explicit RedisCluster(int masters = 3, int replicas = 0, RedisAccess access = {},
                        std::vector<std::string> nodeArgs = {});
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // "127.0.0.1:p1,127.0.0.1:p2,...": every node, as StoreOptions::clusterSeeds takes it.
  std::string seeds() const;
  std::vector<RedisServer*> nodes() const;

  // The node that serves `slot` now (asked of a node that is up), or of `key`'s slot.
  RedisServer& masterOf(int slot) const;
  RedisServer& masterOfKey(const std::string& key) const;
  // The slot of `key`, as the cluster computes it (CLUSTER KEYSLOT).
  int slotOf(const std::string& key) const;
  // Keys held by each master, in the order of nodes() (replicas count 0).
  std::vector<long long> keysPerNode() const;
  // Removes every key on every master.
  void flushAll() const;

  // Waits (up to `seconds`) until every running node reports cluster_state:ok and the
  // running nodes agree on which node serves each slot. False on time-out.
  bool waitHealthy(int seconds = 20) const;

  // Moves `slot` from its master to `to`, with its keys (SETSLOT IMPORTING/MIGRATING,
  // MIGRATE, SETSLOT NODE), as redis-cli --cluster reshard does. `midway`, when set, runs
  // while the slot is half moved (after MIGRATING/IMPORTING, before the keys move).
  void moveSlot(int slot, RedisServer& to, const std::function<void()>& midway = {});

  // The node's id (CLUSTER MYID).
  static std::string idOf(const RedisServer& node);

 private:
  std::unique_ptr<RedisServer> startNode();
  RedisServer* anyRunning() const;

  RedisAccess access_;
  std::vector<std::string> nodeArgs_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace kestotest
