#pragma once
// Settings of the store client. NewRedisRouter fills the first three; the rest keep
// their defaults unless a caller has a reason.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vevuzezu/server/store/address.hpp"
#include "vevuzezu/server/store/resp_reader.hpp"

namespace vevuzezu::server {

struct StoreOptions {
  // "host:port", "[v6 address]:port"; empty means "localhost:6379".
  std::string address;
  // Sent with AUTH on every new connection when not empty. Never logged or put in errors.
  std::string password;
  // Selected on every new connection when not 0.
  int db = 0;
  // Set: the store is a Redis Cluster and these are its seed nodes,
  // "host:port[,host:port...]" (see parseClusterSeeds); `address` is then not used and
  // `db` must be 0 (a cluster has database 0 only).
  std::optional<std::string> clusterSeeds;

  // Connections of the shared pool (in a cluster: of each master's pool). Each command takes one
  // round trip on one of them; many commands share a connection through pipelining, so a few per
  // io_context thread are enough.
  std::size_t poolSize = 8;
  // Bound on resolving, connecting and the AUTH/SELECT handshake of a new connection.
  std::chrono::milliseconds connectTimeout{5000};
  // Bound on one command, from the moment it is queued to its reply, and on the
  // confirmations of a SUBSCRIBE. A command that times out drops its connection (the
  // replies behind it can no longer be trusted to arrive); the next command reconnects.
  std::chrono::milliseconds commandTimeout{5000};
  // Size limits on what the store sends back.
  ReplyLimits limits;
  // Messages a subscription holds for its receiver before it stops reading the socket.
  std::size_t subscriptionQueue = 100;
  // Publish/subscribe connections of the subscriber hub, shared by every waiting request.
  std::size_t hubConnections = 4;
};

// The options with the address parsed once; shared read-only by every connection.
struct StoreSettings {
  StoreOptions options;
  StoreAddress address;
  std::vector<StoreAddress> seeds;  // empty: one server at `address`
};

}  // namespace vevuzezu::server
