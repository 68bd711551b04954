#pragma once
// The path table: exact paths, plus "/" as the catch-all for every path that no other
// entry claims. Filled during start-up, only read while serving.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {

class PathRouter {
 public:
  // Registers `handler` for exactly `path`; "/" registers the catch-all. A path
  // registered again replaces the earlier handler.
  void handle(std::string path, Handler handler);

  // The handler for a request path, or nullptr when nothing matches and no catch-all
  // is registered.
  const Handler* find(std::string_view path) const;

  // Runs the matching handler, or answers 404 "404 page not found".
  asio::awaitable<void> dispatch(Exchange& exchange) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;  // in registration order
};

// The path of a request target: the origin-form path, or the path of an absolute-form
// target, without query or fragment, with %XX escapes decoded ("/" when empty).
std::string requestPath(std::string_view target);

}  // namespace kestosrv::http
