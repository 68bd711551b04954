#pragma once
// Settings of the store client. NewRedisRouter fills the address, the credentials and the
// transport; the rest keep their defaults unless a caller has a reason.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vevuzezu/server/store/address.hpp"
#include "vevuzezu/server/store/resp_reader.hpp"

namespace vevuzezu::server {

class StoreAccess;

// TLS to the store. The store's certificate is always verified, and so is its name: the
// host of the address it was reached at (in a cluster, the host a node announces), which
// the certificate must hold as a DNS name or an IP address.
struct StoreTls {
  // PEM file of the CA(s) the store's certificate must chain to; empty: the system's.
  std::string caFile;
  // PEM files of a client certificate and its key, for a store that asks for one
  // (tls-auth-clients); both or neither.
  std::string certificateFile;
  std::string keyFile;
};

struct StoreOptions {
  // "host:port", "[v6 address]:port"; empty means "localhost:6379".
  std::string address;
  // Sent with AUTH on every new connection when not empty. Never logged or put in errors.
  std::string password;
  // The ACL user AUTH names (AUTH user password); empty: the default user (AUTH password).
  std::string user;
  // Selected on every new connection when not 0.
  int db = 0;
  // Set: the store is a Redis Cluster and these are its seed nodes,
  // "host:port[,host:port...]" (see parseClusterSeeds); `address` is then not used and
  // `db` must be 0 (a cluster has database 0 only).
  std::optional<std::string> clusterSeeds;
  // Set: every connection (pool, hub, subscriptions, each cluster node) speaks TLS.
  std::optional<StoreTls> tls;

  // Connections of the shared pool (in a cluster: of each master's pool). Each command takes one
  // round trip on one of them; many commands share a connection through pipelining, so a fixed
  // few serve every thread, however many the io_context runs.
  std::size_t poolSize = 8;
  // Bound on resolving, connecting, the TLS handshake and AUTH/SELECT of a new connection.
  std::chrono::milliseconds connectTimeout{5000};
  // Bound on one command, from the moment it is queued to its reply, and on the
  // confirmations of a hub's join. A command that times out drops its connection (the
  // replies behind it can no longer be trusted to arrive); the next command reconnects.
  std::chrono::milliseconds commandTimeout{5000};
  // Size limits on what the store sends back.
  ReplyLimits limits;
  // Publish/subscribe connections of the subscriber hub, shared by every waiting request.
  std::size_t hubConnections = 4;
};

// The options with the address parsed once; shared read-only by every connection.
struct StoreSettings {
  StoreOptions options;
  StoreAddress address;
  std::vector<StoreAddress> seeds;  // empty: one server at `address`
  // What every new connection needs beyond its address (TLS context, refusal notice);
  // never null.
  std::shared_ptr<StoreAccess> access;
};

}  // namespace vevuzezu::server
