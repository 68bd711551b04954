/*
 * Renders three strings as one line of JSON and wraps it in a handler that shares the finished
 * text, immutable, among all requests, so a request costs a string copy and no JSON work.
 */
#include "kestosrv/handlers/id.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "kestosrv/encoding/json_text.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace kestosrv::handlers {

std::string identityDocument(std::string_view name, std::string_view description,
                             std::string_view publicKey) {
  // The members' byte order is also their required order.
  const nlohmann::json doc{{"description", description}, {"name", name}, {"publicKey", publicKey}};
  return encoding::marshalJson(doc) + "\n";
}

http::Handler makeIdHandler(std::string_view name, std::string_view description,
                            std::string_view publicKey) {
  // The handler keeps this string, not the views, so the arguments need to live only until this
  // call returns.
  auto body = std::make_shared<const std::string>(identityDocument(name, description, publicKey));
  // The capture lives in the closure, not in the coroutine frame, so the handler must outlive each
  // awaitable it returns.
  return [body](http::Exchange& ex) -> http::asio::awaitable<void> {
    vevuzezu::server::logger().info("Serving id");
    if (ex.request().method() == boost::beast::http::verb::get) {
      ex.response().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
      ex.response().body() = *body;
    }
    co_return;
  };
}

}  // namespace kestosrv::handlers
