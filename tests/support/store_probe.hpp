#pragma once
// Reads the store's state straight from redis-server, on connections of its own, so that a
// test checks what the server under test did without going through it: counters, sorted
// sets of messages and receipts, receipt requests, keys and their time to live, and the
// subscribers of a channel.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vevuzezu/server/store/reply.hpp"

namespace kestotest {

class RedisServer;
class RedisCluster;

// Now in seconds since the epoch, as the store scores messages and receipts.
std::int64_t nowSeconds();

// A sorted set's members with their scores, lowest score first.
using Members = std::vector<std::pair<std::string, std::string>>;

class StoreProbe {
 public:
  explicit StoreProbe(const RedisServer& redis);
  // Each key is asked of the master that holds it now; subscribers are summed over the
  // nodes.
  explicit StoreProbe(const RedisCluster& cluster);

  // One command; on a cluster, sent to the master of its key (args[1]).
  vevuzezu::server::Reply command(const std::vector<std::string>& args) const;

  // "statistics:messages:<name>" (total, usermessages, messagelookups...): 0 while unset.
  std::int64_t counter(const std::string& name) const;
  Members zset(const std::string& key) const;
  // The members of a set (receipt requests), in the order the store lists them.
  std::vector<std::string> setMembers(const std::string& key) const;
  // KEYS `pattern`, of every node.
  std::vector<std::string> keys(const std::string& pattern) const;
  bool exists(const std::string& key) const;
  // PTTL: milliseconds left, -1 without a time to live, -2 when the key is missing.
  std::int64_t pttl(const std::string& key) const;
  // Connections subscribed to `channel`, plainly or sharded (PUBSUB NUMSUB and
  // SHARDNUMSUB), on every node.
  std::int64_t subscribers(const std::string& channel) const;
  // The CLIENT LIST lines of the connections that hold a subscription, on every node.
  std::vector<std::string> subscriberConnections() const;

 private:
  const RedisServer* server_ = nullptr;
  const RedisCluster* cluster_ = nullptr;
  std::vector<const RedisServer*> nodes() const;
};

}  // namespace kestotest
