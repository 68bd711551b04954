#include "kestosrv/admin/admin_routes.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/metrics/exposition.hpp"

namespace kestosrv::admin {

namespace {

namespace bhttp = boost::beast::http;

// Answers 405 unless the request is a GET or HEAD; true when it may go on.
bool readOnly(http::Exchange& ex) {
  const auto method = ex.request().method();
  // HEAD goes on just as GET does: the handlers build the full body for both.
  if (method == bhttp::verb::get || method == bhttp::verb::head) return true;
  auto& res = ex.response();
  res.result(bhttp::status::method_not_allowed);
  res.set(bhttp::field::allow, "GET, HEAD");
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = "405 method not allowed\n";
  return false;
}

// Both answers describe this moment: no cache may keep them.
void plain(http::Response& res, std::string_view contentType, std::string body) {
  res.set(bhttp::field::content_type, contentType);
  res.set(bhttp::field::cache_control, "no-store");
  res.body() = std::move(body);
}

}  // namespace

std::shared_ptr<const http::PathRouter> createAdminRoutes(MetricsSources sources,
                                                          std::shared_ptr<HealthProbe> probe) {
  auto routes = std::make_shared<http::PathRouter>();
  routes->handle(std::string(kMetricsPath),
                 [sources = std::move(sources)](http::Exchange& ex) -> http::asio::awaitable<void> {
                   if (!readOnly(ex)) co_return;
                   plain(ex.response(), vevuzezu::metrics::kExpositionContentType,
                         renderMetrics(sources));
                 });
  routes->handle(std::string(kHealthPath),
                 [probe = std::move(probe)](http::Exchange& ex) -> http::asio::awaitable<void> {
                   if (!readOnly(ex)) co_return;
                   const auto health = co_await probe->check();
                   std::string body = "ok\n";
                   if (health != HealthProbe::Health::ok) {
                     ex.response().result(bhttp::status::service_unavailable);
                     body = health == HealthProbe::Health::full ? "store full\n"
                                                                : "store unavailable\n";
                   }
                   plain(ex.response(), "text/plain; charset=utf-8", std::move(body));
                 });
  return routes;
}

}  // namespace kestosrv::admin
