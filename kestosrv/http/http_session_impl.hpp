#pragma once
// The body of an HTTP session, over a plain TCP stream or over TLS. Included by
// http_session.cpp and http_session_tls.cpp only, each instantiating it for its stream.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/errc.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/path_router.hpp"
#include "vevuzezu/coroutine_frames.hpp"

namespace kestosrv::http::session_impl {

namespace bhttp = beast::http;

// The TLS steps, in http_session_tls.cpp. The handshake as a server, done by `due`:
// false when it failed or did not finish in time.
asio::awaitable<bool> tlsHandshake(TlsStream& stream, std::chrono::steady_clock::time_point due);
// Sends the close_notify that ends the TLS stream on our side, without waiting for the
// client's (bounded by `timeout`).
asio::awaitable<void> sendCloseNotify(TlsStream& stream,
                                      std::chrono::steady_clock::duration timeout);

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The first read of a keep-alive connection's next request, the buffer an idle
// connection holds; when it fills, what else arrived is taken at once (takeArrived), and
// the rest of the request is read with the parser's own buffer sizes.
inline constexpr std::size_t kFirstRead = 1024;

using RequestParser = bhttp::request_parser<RequestBody>;

// What the socket holds beyond a first read it filled: a request larger than the first
// read has mostly arrived whole by then, and its head and body are then parsed from the
// buffer without another read operation and its timer. Read at once, without waiting:
// an empty socket or its end is left for the next read; after an error (a reset) that
// read sees the end of the stream, and the request goes unanswered all the same.
inline constexpr std::size_t kArrivedRead = 16 << 10;

inline void takeArrived(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer) {
  const auto room = buffer.prepare(kArrivedRead);
  ssize_t n = 0;
  do {
    n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) buffer.commit(static_cast<std::size_t>(n));
}

// Writes `message` whole; each step must make progress within `timeout`.
template <class Stream, bool isRequest, class Body>
asio::awaitable<beast::error_code> writeMessage(Stream& stream,
                                                bhttp::message<isRequest, Body>& message,
                                                HttpOptions::Duration timeout) {
  bhttp::serializer<isRequest, Body> serializer(message);
  while (!serializer.is_done()) {
    beast::get_lowest_layer(stream).expires_after(timeout);
    auto [ec, n] = co_await bhttp::async_write_some(stream, serializer, kAwait);
    if (ec) co_return ec;
  }
  beast::get_lowest_layer(stream).expires_never();
  co_return beast::error_code{};
}

// Writes a response whose length headers are set (see finish): its head, formatted by
// the fields' own writer into one block, then its body as it is; each step must make
// progress within `timeout`. The octets Beast's serializer writes for it, without the
// serializer's layered buffer views, whose stepping cost more than the rest of the
// session's own work on a request. A chunked response goes through the serializer.
template <class Stream>
asio::awaitable<beast::error_code> writeResponse(Stream& stream, Response& res,
                                                 HttpOptions::Duration timeout) {
  if (res.chunked()) co_return co_await writeMessage(stream, res, timeout);
  std::string head;
  {
    const Response::fields_type::writer writer(res, res.version(), res.result_int());
    const auto buffers = writer.get();
    head.resize(asio::buffer_size(buffers));
    asio::buffer_copy(asio::buffer(head), buffers);
  }
  const std::string& body = res.body();
  const std::size_t total = head.size() + body.size();
  for (std::size_t written = 0; written < total;) {
    std::array<asio::const_buffer, 2> rest;
    if (written < head.size()) {
      rest = {asio::buffer(head) + written, asio::buffer(body)};
    } else {
      rest = {asio::const_buffer(), asio::buffer(body) + (written - head.size())};
    }
    beast::get_lowest_layer(stream).expires_after(timeout);
    auto [ec, n] = co_await stream.async_write_some(rest, kAwait);
    if (ec) co_return ec;
    written += n;
  }
  beast::get_lowest_layer(stream).expires_never();
  co_return beast::error_code{};
}

// Answers a request that could not be read; the connection is closed afterwards.
template <class Stream>
asio::awaitable<void> writeError(Stream& stream, bhttp::status status,
                                 HttpOptions::Duration timeout) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(bhttp::obsolete_reason(status));
  res.prepare_payload();
  co_await writeMessage(stream, res, timeout);
}

// After an error answer the client may still be sending what we refused. Closing with
// unread bytes makes the kernel reset the connection, which can destroy the answer before
// the client reads it, so the rest is read and dropped first: at most kLingerBytes or
// kLingerTime, whichever comes first. It is read into the session's own buffer, as large
// as that has grown (a refused body left it large), in as few reads as have arrived:
// read in small pieces, the octets of a hostile body cost more steps of the serving
// threads than the whole rest of its refusal.
// Over TLS the close_notify goes first, then the same on the TCP connection under it.
inline constexpr std::size_t kLingerBytes = 64 << 10;
inline constexpr std::size_t kLingerRead = 4 << 10;
inline constexpr auto kLingerTime = std::chrono::seconds(2);

inline asio::awaitable<void> lingeringClose(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(kLingerTime);
  buffer.clear();
  const std::size_t piece = std::min(std::max(buffer.capacity(), kLingerRead), kLingerBytes);
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [readError, n] = co_await stream.async_read_some(
        buffer.prepare(std::min(piece, kLingerBytes - dropped)), kAwait);
    if (readError) break;
    dropped += n;
  }
  stream.socket().close(ec);
}

template <class Stream>
asio::awaitable<void> lingeringClose(Stream& tls, beast::flat_buffer& buffer) {
  co_await sendCloseNotify(tls, kLingerTime);
  co_await lingeringClose(tls.next_layer(), buffer);
}

// Sets the length headers; a HEAD answer announces the body's length but carries none.
inline void finish(Response& res, bool head) {
  if (!head) {
    res.prepare_payload();
    return;
  }
  const auto size = res.body().size();
  res.body().clear();
  res.content_length(size);
}

// The answer to a request that failed to arrive whole, if it gets one: a timed-out,
// reset or half-sent request gets none.
// A body its path's screen refused (see BodyScreen).
inline beast::error_code bodyRefused() { return make_error_code(boost::system::errc::bad_message); }

inline std::optional<bhttp::status> readFailureStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  if (ec == bodyRefused()) return bhttp::status::bad_request;
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return bhttp::status::bad_request;
  }
  return std::nullopt;
}

inline constexpr double kYearSeconds = 365.0 * 86400;

// The octets of the body read so far (after any transfer coding is undone).
inline std::uint64_t bodyOctets(const RequestParser& parser) { return parser.get().body().size(); }

// What one read of a body may take. A body parser reads only as much as the buffer has
// room for, and the buffer a head leaves holds about a kilobyte: a 5 MB body was 5,000
// reads, timers and coroutine steps on a serving thread.
inline constexpr std::size_t kBodyRead = 64 << 10;

// Reads the rest of the body. Each read must make progress within bodyTimeout, and the
// body as a whole must keep up with options.minBodyRate once options.bodyRateGrace has
// passed: it is abandoned when it falls further behind than that. `screen` (when set)
// looks at the body after each read, and may refuse it (bodyRefused()).
template <class Stream>
asio::awaitable<beast::error_code> readBody(Stream& stream, beast::flat_buffer& buffer,
                                            RequestParser& parser, const HttpOptions& options,
                                            ConnectionLimit::Slot* slot, const BodyScreen& screen) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  // Room for the whole rest of a small body, for kBodyRead of a larger one (or of one
  // whose length is not announced); the buffer gives it back before the handler runs.
  // (From the announced length: GCC's warnings misread the parser's own remainder.)
  std::size_t room = kBodyRead;
  if (const auto announced = parser.content_length()) {
    const std::uint64_t got = bodyOctets(parser);
    const std::uint64_t left = *announced > got ? *announced - got : 0;
    room = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyRead));
  }
  if (buffer.capacity() - buffer.size() < room) buffer.reserve(buffer.size() + room);
  beast::error_code ec;
  while (!ec && !parser.is_done()) {
    const auto received = bodyOctets(parser);
    if (slot) slot->bodyReceived(received);
    auto deadline = Clock::now() + options.bodyTimeout;
    if (options.minBodyRate != 0) {
      // The moment the body falls behind the grace's worth of octets, unless more come.
      // Capped at a year, so that a huge body limit over a tiny rate cannot overflow.
      const auto owed = std::chrono::duration<double>(std::min(
          static_cast<double>(received) / static_cast<double>(options.minBodyRate), kYearSeconds));
      const auto due =
          began + options.bodyRateGrace + std::chrono::duration_cast<Clock::duration>(owed);
      deadline = std::min(deadline, due);
    }
    beast::get_lowest_layer(stream).expires_at(deadline);
    std::size_t n = 0;
    std::tie(ec, n) = co_await bhttp::async_read_some(stream, buffer, parser, kAwait);
    if (!ec && screen && !screen(parser.get().body())) ec = bodyRefused();
  }
  co_return ec;
}

// The pacing of a refusal by its client's address (see RefusalPacing), counted.
inline RefusalPacing::Ticket paceRefusal(const asio::ip::tcp::socket& socket,
                                         const HttpOptions& options) {
  if (!options.pacing) return {};
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  auto ticket = options.pacing->refused(peer.address());
  if (options.metrics != nullptr) {
    if (ticket.verdict() == RefusalPacing::Verdict::pause) options.metrics->refusalsPaused.add();
    if (ticket.verdict() == RefusalPacing::Verdict::close) options.metrics->refusalsClosed.add();
  }
  return ticket;
}

// A paced refusal's wait, on a timer: its connection counts as idle meanwhile, so that
// under a full cap it gives way to a newcomer. False when it did (or the server began to
// drain during the wait): the connection closes unanswered. A server already draining
// answers at once.
inline asio::awaitable<bool> waitOutPause(beast::tcp_stream& tcp, ConnectionLimit::Slot* slot,
                                          RefusalPacing::Clock::duration pause) {
  if (slot != nullptr && !slot->beginIdle()) co_return true;
  asio::steady_timer timer(tcp.get_executor(), pause);
  co_await timer.async_wait(kAwait);
  co_return slot == nullptr || slot->endIdle();
}

// One open WebSocket in the gauge, for as long as this object lives (the coroutine frame
// holding it may also be destroyed unresumed at shutdown).
class OpenWebSocket {
 public:
  OpenWebSocket() = default;
  OpenWebSocket(const OpenWebSocket&) = delete;
  OpenWebSocket& operator=(const OpenWebSocket&) = delete;
  ~OpenWebSocket() {
    if (gauge_ != nullptr) gauge_->add(-1);
  }
  void begin(vevuzezu::metrics::Gauge& gauge) {
    gauge_ = &gauge;
    gauge_->add(1);
  }

 private:
  vevuzezu::metrics::Gauge* gauge_ = nullptr;
};

// One connection over `stream`, a beast::tcp_stream or a TlsStream; `hold` is kept for
// as long as the connection lives (the TLS context it began with).
template <class Stream>
asio::awaitable<void> runSession(Stream stream, std::shared_ptr<void> hold,
                                 std::shared_ptr<const PathRouter> routes, HttpOptions options,
                                 std::unique_ptr<ConnectionLimit::Slot> slot) {
  constexpr bool tls = !std::is_same_v<Stream, beast::tcp_stream>;
  auto& tcp = beast::get_lowest_layer(stream);
  if (slot) slot->attach(tcp.socket());
  enableKeepAlive(tcp.socket(), options.keepAlive);
  beast::flat_buffer buffer;
  const auto close = [&tcp] {
    beast::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  };
  // Over TLS the handshake and the first request's head share the head's deadline, from
  // the connection's opening: a handshake left half-way holds the connection no longer
  // than a head left half-way.
  [[maybe_unused]] std::chrono::steady_clock::time_point firstHeadDue;
  if constexpr (tls) {
    firstHeadDue = std::chrono::steady_clock::now() + options.headTimeout;
    if (!co_await tlsHandshake(stream, firstHeadDue)) {
      close();
      co_return;
    }
  }
  (void)hold;

  for (bool first = true;; first = false) {
    // Between requests: wait for the next one's first byte, unless it came already.
    if (!first && buffer.size() == 0) {
      buffer.shrink_to_fit();
      if (slot && !slot->beginIdle()) {
        close();
        co_return;
      }
      tcp.expires_after(options.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kAwait);
      const bool kept = !slot || slot->endIdle();
      if (ec || !kept) {
        close();
        co_return;
      }
      buffer.commit(n);
      if constexpr (!tls) {
        if (n == kFirstRead) takeArrived(tcp.socket(), buffer);
      }
    } else if (!first && slot && !slot->beginHead()) {
      // The next request came with the last one; the connection was given away meanwhile.
      close();
      co_return;
    }

    RequestParser parser;
    parser.header_limit(options.headerLimit);
    // The path, known once the head is in, decides the body's limit.
    parser.body_limit(boost::none);
    if constexpr (tls) {
      if (first) {
        tcp.expires_at(firstHeadDue);
      } else {
        tcp.expires_after(options.headTimeout);
      }
    } else {
      tcp.expires_after(options.headTimeout);
    }
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    const auto arrived = std::chrono::steady_clock::now();
    // Counts the request once its fate is known; `timed` adds its duration up to now.
    const auto record = [&](Endpoint endpoint, Outcome outcome, bool timed) {
      if (options.metrics == nullptr) return;
      options.metrics->count(endpoint, outcome);
      if (timed) options.metrics->time(endpoint, std::chrono::steady_clock::now() - arrived);
    };
    if (!ec && !parser.is_done()) {
      const auto& head = parser.get();
      const BodyRule* rule = routes->bodyRule(requestPath(head.target()), head.method());
      const std::uint64_t limit = rule != nullptr ? rule->limit : 0;
      parser.body_limit(limit);
      const auto announced = parser.content_length();
      if (announced && *announced > limit) {
        ec = bhttp::error::body_limit;
      } else if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
        ec = co_await writeMessage(stream, proceed, options.writeTimeout);
      }
      if (!ec) {
        if (slot && !slot->beginBody(options.minBodyRate)) {
          close();
          co_return;
        }
        const BodyScreen screen = rule != nullptr && rule->screen ? rule->screen() : BodyScreen();
        ec = co_await readBody(stream, buffer, parser, options, slot.get(), screen);
      }
    }
    if (slot && !slot->beginBusy()) {
      close();
      co_return;
    }
    if (ec) {
      if (const auto status = readFailureStatus(ec)) {
        const auto endpoint = parser.is_header_done()
                                  ? endpointOf(requestPath(parser.get().target()))
                                  : Endpoint::other;
        const auto pace = paceRefusal(tcp.socket(), options);
        if (pace.verdict() == RefusalPacing::Verdict::close) {
          close();
          co_return;
        }
        if (pace.verdict() == RefusalPacing::Verdict::pause &&
            !co_await waitOutPause(tcp, slot.get(), options.pacing->pause())) {
          close();
          co_return;
        }
        co_await writeError(stream, *status, options.writeTimeout);
        record(endpoint, outcomeOf(static_cast<unsigned>(*status)), true);
        co_await lingeringClose(stream, buffer);
      } else {
        close();
      }
      co_return;
    }
    // No deadline while the handler runs: a long poll waits as long as it was asked to,
    // and the client watch notices a client that leaves meanwhile.
    tcp.expires_never();

    // A handler may wait long (a long poll): what was read is in `req` now, so the read
    // buffer gives its memory back unless the next request has begun in it.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    Request req = parser.release();
    const Endpoint endpoint =
        options.metrics ? endpointOf(requestPath(req.target())) : Endpoint::other;
    Response res{bhttp::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    Exchange::AfterWrite afterWrite;
    {
      auto watch = [&] {
        if constexpr (tls) {
          return ClientWatch(tcp.socket(), stream);
        } else {
          return ClientWatch(tcp.socket());
        }
      }();
      Exchange exchange(req, res, stream, watch);
      // A WebSocket is counted when its handshake is answered, timed up to that answer;
      // an accepted one stays in the open gauge for the rest of the handler, its session.
      bool handshakeCounted = false;
      OpenWebSocket open;
      exchange.onHandshake([&](unsigned status) {
        if (handshakeCounted) return;
        handshakeCounted = true;
        const bool upgraded = status == 101;
        record(endpoint, upgraded ? Outcome::upgraded : outcomeOf(status), true);
        if (upgraded && options.metrics != nullptr) open.begin(options.metrics->webSocketsOpen);
      });
      co_await routes->dispatch(exchange);
      if (exchange.streamTaken()) {
        if (!handshakeCounted) record(endpoint, Outcome::abandoned, true);
        co_return;
      }
      watch.stop();
      afterWrite = exchange.takeAfterWrite();
      if (watch.gone()) {
        if (afterWrite) co_await afterWrite(false);
        record(endpoint, Outcome::abandoned, true);
        close();
        co_return;
      }
      // What the client sent during the handler comes before whatever it sends next.
      const std::string kept = watch.takeKept();
      if (!kept.empty()) {
        buffer.commit(asio::buffer_copy(buffer.prepare(kept.size()), asio::buffer(kept)));
      }
      // A client that half-closed still reads its answers: to this request and to those it
      // sent before its FIN, which wait in the buffer; it sends nothing more.
      if (watch.overflowed() || (watch.halfClosed() && buffer.size() == 0)) {
        res.keep_alive(false);
      }
    }

    // A server that is shutting down says so and closes after this answer.
    if (slot && slot->draining()) res.keep_alive(false);
    const bool keepAlive = res.keep_alive();
    finish(res, req.method() == bhttp::verb::head);
    ec = co_await writeResponse(stream, res, options.writeTimeout);
    // Settled before the next request is read, so that it sees what this one left.
    if (afterWrite) {
      const bool delivered = !ec && co_await awaitAcknowledged(tcp.socket(), options.writeTimeout);
      co_await afterWrite(delivered);
    }
    record(endpoint, outcomeOf(res.result_int()), true);
    if (ec) {
      close();
      co_return;
    }
    if (!keepAlive) {
      // The answer is out; what the client still sends is read and dropped, so that the
      // close cannot turn into a reset that destroys the answer's tail.
      co_await lingeringClose(stream, buffer);
      co_return;
    }
  }
}

}  // namespace kestosrv::http::session_impl
