#pragma once
// The echo of an accepted WebSocket over a plain or a TLS stream. Included by
// websocket_session.cpp and websocket_session_tls.cpp only, each for its stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

#include "kestosrv/http/websocket_session.hpp"
#include "kestosrv/http/websocket_upgrade.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace kestosrv::http::websocket_impl {

namespace websocket = beast::websocket;

// Answers the handshake that passed checkUpgrade on `next` (taken from the exchange) and
// echoes until the peer leaves.
template <class NextLayer>
asio::awaitable<void> echo(NextLayer next, Exchange& exchange, const WebSocketOptions& options) {
  const auto& log = vevuzezu::server::logger();
  websocket::stream<NextLayer> ws(std::move(next));
  // The decorator sees every answer the library writes, its own refusals (a request
  // without Host, or not HTTP/1.1) included: their status is known only here.
  auto answered = std::make_shared<unsigned>(0);
  ws.set_option(websocket::stream_base::decorator([answered](websocket::response_type& res) {
    decorateHandshakeAnswer(res);
    *answered = res.result_int();
  }));
  // The WebSocket layer keeps its own time: the HTTP deadlines end here.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(options.messageLimit);
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

  auto [ec] = co_await ws.async_accept(exchange.request(), kAwait);
  // A 101 that could not be written means the client left: the session counts that.
  if (!ec) {
    exchange.handshakeAnswered(101);
  } else if (*answered >= 400) {
    exchange.handshakeAnswered(*answered);
  }
  if (ec) {
    log.debug("upgrade:" + ec.message());
    co_return;
  }

  beast::flat_buffer buffer;
  for (;;) {
    auto [readError, n] = co_await ws.async_read(buffer, kAwait);
    if (readError) {
      log.debug("read:" + readError.message());
      break;
    }
    if (vevuzezu::log::enabled(vevuzezu::log::Level::debug)) {
      log.debug("recv: " + beast::buffers_to_string(buffer.data()));
    }
    ws.text(ws.got_text());
    // Reads and writes alternate, so this deadline covers the echo (and any ping or pong
    // sent meanwhile) and never a read; it is lifted before the next read.
    beast::get_lowest_layer(ws).expires_after(options.writeTimeout);
    auto [writeError, written] = co_await ws.async_write(buffer.data(), kAwait);
    beast::get_lowest_layer(ws).expires_never();
    if (writeError) {
      log.debug("write:" + writeError.message());
      break;
    }
    buffer.consume(buffer.size());
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace kestosrv::http::websocket_impl
