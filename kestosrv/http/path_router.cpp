#include "kestosrv/http/path_router.hpp"

#include <boost/beast/http/field.hpp>

#include "kestosrv/http/coroutine_frames.hpp"

namespace kestosrv::http {

void PathRouter::handle(std::string path, Handler handler) {
  for (auto& [p, h] : routes_) {
    if (p == path) {
      h = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(path), std::move(handler));
}

const Handler* PathRouter::find(std::string_view path) const {
  const Handler* catchAll = nullptr;
  for (const auto& [p, h] : routes_) {
    if (p == path) return &h;
    if (p == "/") catchAll = &h;
  }
  return catchAll;
}

asio::awaitable<void> PathRouter::dispatch(Exchange& exchange) const {
  const Handler* handler = find(requestPath(exchange.request().target()));
  if (handler == nullptr) {
    auto& res = exchange.response();
    res.result(beast::http::status::not_found);
    res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    co_return;
  }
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
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  path.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
        hexValue(target[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
      i += 2;
    } else {
      path += target[i];
    }
  }
  if (path.empty()) path = "/";
  return path;
}

}  // namespace kestosrv::http
