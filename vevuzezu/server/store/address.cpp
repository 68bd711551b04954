/*
 * Turns the configuration's text into store addresses and back. parseStoreAddress() splits one
 * address at its last colon, or after the closing bracket of an IPv6 host, and then checks the
 * port. parseClusterSeeds() cuts its list at the commas and passes each piece to it, stopping at
 * the first bad one.
 */
#include "vevuzezu/server/store/address.hpp"

#include <charconv>

namespace vevuzezu::server {

std::string StoreAddress::text() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<StoreAddress> parseStoreAddress(std::string_view text) {
  if (text.empty()) return StoreAddress{"localhost", 6379};
  auto bad = [&](std::string_view why) {
    return Error("invalid redis address \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view host;
  std::string_view rest;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    // "[::1]:6379" has its ']' at 4, so the host is the 3 characters from 1, "::1", and rest is
    // ":6379".
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return bad("missing port");
    rest.remove_prefix(1);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = text.substr(0, colon);
    rest = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("IPv6 addresses need brackets");
  }
  if (host.empty()) return bad("missing host");
  unsigned port = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // from_chars stops at the first non-digit, so p must reach the end: "6379x" is refused, like 0
  // and 65536.
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || port == 0 ||
      port > 65535) {
    return bad("invalid port");
  }
  return StoreAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<std::vector<StoreAddress>> parseClusterSeeds(std::string_view text) {
  std::vector<StoreAddress> seeds;
  for (std::size_t from = 0;;) {
    const auto comma = text.find(',', from);
    const auto one = text.substr(from, comma == std::string_view::npos ? text.npos : comma - from);
    // Checked here because parseStoreAddress() would read an empty piece as localhost:6379; this
    // refuses "", "a:1," and "a:1,,b:2".
    if (one.empty()) {
      return Error("invalid redis cluster seeds \"" + std::string(text) +
                   "\": an empty seed, host:port expected");
    }
    auto a = parseStoreAddress(one);
    if (!a) return Error::wrap("invalid redis cluster seeds", std::move(a).error());
    seeds.push_back(std::move(*a));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return seeds;
}

}  // namespace vevuzezu::server
