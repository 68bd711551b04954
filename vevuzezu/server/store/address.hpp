#pragma once
// The store's network address as the configuration gives it: "host:port" without a
// scheme, an IPv6 literal in brackets ("[::1]:6379"), empty for "localhost:6379".

#include <cstdint>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

struct StoreAddress {
  std::string host;
  std::uint16_t port = 6379;
  std::string text() const;  // for error messages: "host:port"
};

Result<StoreAddress> parseStoreAddress(std::string_view text);

}  // namespace vevuzezu::server
