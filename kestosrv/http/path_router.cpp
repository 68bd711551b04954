#include "kestosrv/http/path_router.hpp"

#include <boost/beast/http/field.hpp>

#include "vevuzezu/coroutine_frames.hpp"

namespace kestosrv::http {

void PathRouter::handle(std::string path, Handler handler, BodyRule body) {
  for (auto& route : routes_) {
    if (route.path == path) {
      route.handler = std::move(handler);
      route.body = body;
      return;
    }
  }
  routes_.push_back({std::move(path), std::move(handler), body});
}

const PathRouter::Route* PathRouter::findRoute(std::string_view path) const {
  const Route* catchAll = nullptr;
  for (const auto& route : routes_) {
    if (route.path == path) return &route;
    // Only remembered, so an exact match further on still wins whatever the registration order.
    if (route.path == "/") catchAll = &route;
  }
  return catchAll;
}

const Handler* PathRouter::find(std::string_view path) const {
  const Route* route = findRoute(path);
  return route ? &route->handler : nullptr;
}

const BodyRule* PathRouter::bodyRule(std::string_view path, beast::http::verb method) const {
  const Route* route = findRoute(path);
  if (route == nullptr || method == beast::http::verb::unknown || method != route->body.method) {
    return nullptr;
  }
  return &route->body;
}

namespace {

void answerNotFound(Response& res) {
  res.result(beast::http::status::not_found);
  res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
}

}  // namespace

Handler notFoundHandler() {
  return [](Exchange& exchange) -> asio::awaitable<void> {
    answerNotFound(exchange.response());
    co_return;
  };
}

asio::awaitable<void> PathRouter::dispatch(Exchange& exchange) const {
  const Handler* handler = find(requestPath(exchange.request().target()));
  if (handler == nullptr) {
    answerNotFound(exchange.response());
    co_return;
  }
  // The coroutine may still use the stored handler's captures after suspending, so its table entry
  // must not be replaced or moved meanwhile.
  co_await (*handler)(exchange);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string requestPath(std::string_view target) {
  if (const auto scheme = target.find("://");
      scheme != std::string_view::npos && !target.starts_with("/")) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  // Cut before decoding, so an escaped question mark stays in the path: "/a%3Fb?c" gives "/a?b".
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  path.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    // Decodes once, left to right: "%2541" becomes "%41", not "A". A malformed or cut-off escape
    // is kept literally.
    if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
        hexValue(target[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
      i += 2;
    } else {
      path += target[i];
    }
  }
  if (path.empty()) path.push_back('/');
  return path;
}

}  // namespace kestosrv::http
