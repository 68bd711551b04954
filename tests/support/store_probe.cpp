/*
 * Reads the store's state with plain Redis commands, from either a single server or a cluster.
 * Exactly one of server_ and cluster_ is set by the constructors, and the two helpers choose by
 * it: command() sends a keyed command to the one node that holds the key, while nodes() lists the
 * servers for questions that each node answers only for itself.
 */
#include "tests/support/store_probe.hpp"

#include <chrono>
#include <sstream>

#include "tests/support/redis_cluster.hpp"
#include "tests/support/redis_server.hpp"

namespace kestotest {

using vevuzezu::server::Reply;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StoreProbe::StoreProbe(const RedisServer& redis) : server_(&redis) {}

StoreProbe::StoreProbe(const RedisCluster& cluster) : cluster_(&cluster) {}

std::vector<const RedisServer*> StoreProbe::nodes() const {
  if (server_ != nullptr) return {server_};
  std::vector<const RedisServer*> out;
  for (const auto* n : cluster_->nodes()) out.push_back(n);
  return out;
}

Reply StoreProbe::command(const std::vector<std::string>& args) const {
  if (server_ != nullptr) return server_->command(args);
  // The key must be the second word; on a cluster a command of one word makes at() throw.
  return cluster_->masterOfKey(args.at(1)).command(args);
}

std::int64_t StoreProbe::counter(const std::string& name) const {
  const auto r = command({"GET", "statistics:messages:" + name});
  return r.isNil() ? 0 : std::stoll(r.str());
}

Members StoreProbe::zset(const std::string& key) const {
  const auto r = command({"ZRANGE", key, "0", "-1", "WITHSCORES"});
  Members out;
  // The reply alternates member and score: "a", "5", "b", "7" gives (a, 5) and (b, 7). Comparing i
  // + 1 with the size also copes with an empty reply.
  for (std::size_t i = 0; i + 1 < r.elements().size(); i += 2) {
    out.emplace_back(r.elements()[i].str(), r.elements()[i + 1].str());
  }
  return out;
}

std::vector<std::string> StoreProbe::setMembers(const std::string& key) const {
  std::vector<std::string> out;
  const auto r = command({"SMEMBERS", key});
  for (const auto& e : r.elements()) out.push_back(e.str());
  return out;
}

std::vector<std::string> StoreProbe::keys(const std::string& pattern) const {
  std::vector<std::string> out;
  // Results are joined as they come: a key that two of the nodes hold is listed twice.
  for (const auto* n : nodes()) {
    const auto r = n->command({"KEYS", pattern});
    for (const auto& e : r.elements()) out.push_back(e.str());
  }
  return out;
}

bool StoreProbe::exists(const std::string& key) const {
  return command({"EXISTS", key}).integer() == 1;
}

std::int64_t StoreProbe::pttl(const std::string& key) const {
  return command({"PTTL", key}).integer();
}

std::int64_t StoreProbe::subscribers(const std::string& channel) const {
  std::int64_t n = 0;
  for (const auto* node : nodes()) {
    // The reply for one channel is its name followed by the count, hence at(1). Plain and sharded
    // subscriptions are counted apart by the store, so a connection holding both adds two.
    n += node->command({"PUBSUB", "NUMSUB", channel}).elements().at(1).integer();
    n += node->command({"PUBSUB", "SHARDNUMSUB", channel}).elements().at(1).integer();
  }
  return n;
}

std::vector<std::string> StoreProbe::subscriberConnections() const {
  std::vector<std::string> lines;
  for (const auto* node : nodes()) {
    std::istringstream list(node->command({"CLIENT", "LIST"}).str());
    for (std::string line; std::getline(list, line);) {
      // The leading space keeps "psub=" and "ssub=" from matching, so only plain channel
      // subscriptions count here. The trailing space in " sub=0 " ends the number, so the test is
      // for exactly zero.
      if (line.find(" sub=") != std::string::npos && line.find(" sub=0 ") == std::string::npos) {
        lines.push_back(line);
      }
    }
  }
  return lines;
}

}  // namespace kestotest
