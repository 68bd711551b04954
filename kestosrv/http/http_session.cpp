#include "kestosrv/http/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <string>

#include "kestosrv/http/coroutine_frames.hpp"

namespace kestosrv::http {

namespace bhttp = beast::http;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Answers a request that could not be read and leaves the connection to be closed.
asio::awaitable<void> writeError(beast::tcp_stream& stream, bhttp::status status) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(bhttp::obsolete_reason(status));
  res.prepare_payload();
  co_await bhttp::async_write(stream, res, kAwait);
}

// Sets the length headers; a HEAD answer announces the body's length but carries none.
void finish(Response& res, bool head) {
  if (!head) {
    res.prepare_payload();
    return;
  }
  const auto size = res.body().size();
  res.body().clear();
  res.content_length(size);
}

}  // namespace

asio::awaitable<void> runHttpSession(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const PathRouter> routes,
                                     HttpOptions options) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(options.headerLimit);
    if (options.bodyLimit) {
      parser.body_limit(*options.bodyLimit);
    } else {
      parser.body_limit(boost::none);
    }

    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    if (!ec && !parser.is_done()) {
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
        std::tie(ec, n) = co_await bhttp::async_write(stream, proceed, kAwait);
      }
      if (!ec) std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, kAwait);
    }
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        co_await writeError(stream, bhttp::status::payload_too_large);
      } else if (ec == bhttp::error::header_limit) {
        co_await writeError(stream, bhttp::status::request_header_fields_too_large);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await writeError(stream, bhttp::status::bad_request);
      }
      beast::error_code ignored;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      co_return;
    }

    Request req = parser.release();
    Response res{bhttp::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    {
      ClientWatch watch(stream.socket());
      Exchange exchange(req, res, stream, watch);
      co_await routes->dispatch(exchange);
      if (exchange.streamTaken()) co_return;
    }

    const bool keepAlive = res.keep_alive();
    finish(res, req.method() == bhttp::verb::head);
    std::tie(ec, n) = co_await bhttp::async_write(stream, res, kAwait);
    if (ec || !keepAlive) {
      beast::error_code ignored;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace kestosrv::http
