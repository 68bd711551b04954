#pragma once
// The store the server uses: the "storage" value and the settings that go with it.
//
//   storage   redis://[user[:password]@]host:port[/db]        one server
//             rediss://...                                    the same over TLS
//             redis-cluster://[user[:password]@]host:port,... a Redis Cluster's seed nodes
//             rediss-cluster://...                            the same over TLS
//             A value without "://" means the store client's default, localhost:6379. A
//             user or password holding '%', ':' or '@'... may be percent-encoded.
//   storageuser        the ACL user, over the one in "storage"
//   storagepassword    the password, over the one in "storage" (so that it can come from
//                      an environment variable instead of a file)
//   storagecafile      PEM file of the CA the store's certificate must chain to (TLS only;
//                      empty: the system's CAs)
//   storagecertificate, storagekey   PEM files of a client certificate and its key (TLS
//                      only; both or neither)
//
// A value with a scheme the server does not know, or that does not parse, is an error
// that ends start-up.

#include <optional>
#include <string>
#include <string_view>

#include "kestosrv/config/config.hpp"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace kestosrv::config {

// What a "storage" value names.
struct StorageTarget {
  std::string address;                      // one server's "host:port"; empty: the default
  std::optional<std::string> clusterSeeds;  // set: a cluster, "host:port[,host:port...]"
  std::string user;
  std::string password;  // never log it
  int db = 0;
  bool tls = false;
  bool operator==(const StorageTarget&) const = default;
};

vevuzezu::Result<StorageTarget> parseStorage(std::string_view storage);

// The "storage" value fit for a log line: a password in it replaced by "***". Works on any
// text, well-formed or not.
std::string redactStorage(std::string_view storage);

// "storage" parsed, with the companion settings over it.
struct StorageSettings {
  StorageTarget target;
  std::optional<vevuzezu::server::StoreTls> tls;  // set for the TLS schemes
};

vevuzezu::Result<StorageSettings> readStorageSettings(const Config& config,
                                                      std::string_view storage);

}  // namespace kestosrv::config
