#pragma once
// The path table: exact paths, plus "/" as the catch-all for every path that no other
// entry claims. Filled during start-up, only read while serving.

#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestosrv/http/exchange.hpp"

namespace kestosrv::http {

// A look at a body while it arrives: called after each read with the body so far (the
// same request's, longer each time); false refuses the request with 400, and the rest of
// the body is not read. One per request, so it may keep its place between calls.
using BodyScreen = std::function<bool(std::string_view body)>;

// The request body a path takes: requests of `method` up to `limit` bytes. Requests of
// every other method, and every path registered without a rule, take none. A request
// announcing or sending more is answered 413 before its body is read. `screen`, when set,
// makes each such request's BodyScreen.
struct BodyRule {
  beast::http::verb method = beast::http::verb::unknown;
  std::uint64_t limit = 0;
  std::function<BodyScreen()> screen;
};

class PathRouter {
 public:
  // Registers `handler` for exactly `path`; "/" registers the catch-all. A path
  // registered again replaces the earlier handler and rule.
  void handle(std::string path, Handler handler, BodyRule body = {});

  // The handler for a request path, or nullptr when nothing matches and no catch-all
  // is registered.
  const Handler* find(std::string_view path) const;

  // The body rule for a request of `method` to `path`: nullptr (no body may come) unless
  // the path's rule names that method.
  const BodyRule* bodyRule(std::string_view path, beast::http::verb method) const;

  // Runs the matching handler, or answers 404 "404 page not found".
  asio::awaitable<void> dispatch(Exchange& exchange) const;

 private:
  struct Route {
    std::string path;
    Handler handler;
    BodyRule body;
  };
  const Route* findRoute(std::string_view path) const;

  std::vector<Route> routes_;  // in registration order
};

// A handler answering 404 "404 page not found", as for a path nothing matches: it keeps a
// path away from the catch-all.
Handler notFoundHandler();

// The path of a request target: the origin-form path, or the path of an absolute-form
// target, without query or fragment, with %XX escapes decoded ("/" when empty).
std::string requestPath(std::string_view target);

}  // namespace kestosrv::http
