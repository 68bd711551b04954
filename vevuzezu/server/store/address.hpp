#pragma once
// The store's network address as the configuration gives it: "host:port" without a
// scheme, an IPv6 literal in brackets ("[::1]:6379"), empty for "localhost:6379".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

struct StoreAddress {
  std::string host;
  std::uint16_t port = 6379;
  std::string text() const;  // for error messages: "host:port"
};

Result<StoreAddress> parseStoreAddress(std::string_view text);

// The seed nodes of a Redis Cluster: "host:port[,host:port...]", each as above but never
// empty; at least one. Any seed that answers tells the client the whole cluster.
Result<std::vector<StoreAddress>> parseClusterSeeds(std::string_view text);

}  // namespace vevuzezu::server
