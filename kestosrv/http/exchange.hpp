#pragma once
// What a handler sees of one HTTP request: the request read whole, the response the
// session writes after the handler returns, the connection for protocol switches, and a
// cancellation slot that fires when the client goes away.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <string>

#include "kestosrv/http/request_body.hpp"

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace kestosrv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// See tls_stream.hpp.
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

using Request = beast::http::request<RequestBody>;
using Response = beast::http::response<beast::http::string_body>;

// Notices a client ending its side of the connection while a handler is still busy, by
// keeping one readiness wait pending on the socket (nothing else reads it meanwhile).
// Whatever the client sends meanwhile (its next request, stray bytes) is read and kept,
// up to kKeptLimit octets, so that the wait stays armed: a readiness wait alone would
// fire again and again, or never, once unread bytes sit in the socket. The session puts
// the kept bytes in front of its next read. A readiness report with nothing to read (a
// stale wake-up of the event loop) is not taken for anything.
//
// Two endings are told apart, since a client may send its request and then shut down its
// sending side (FIN), as `nc -N` and some proxies do, and still read the answer:
// - the end of the stream: the client half-closed. Emits partial cancellation: a wait
//   on the client's behalf (a long poll) ends and answers what it has; work under way
//   goes on and its answer is written.
// - a socket error (a reset): the client left. Emits terminal cancellation: nobody
//   reads an answer.
// A client that closed its socket whole also sends a FIN first; the answer written to it
// then draws a reset, which the write or the delivery check sees.
//
// Over TLS the same readiness wait is kept on the TCP socket, and what arrives is read
// through the TLS layer without blocking: the kept bytes are the client's plaintext, a
// close_notify counts as the end of the stream like a FIN (with or without one), and a
// TLS failure like a reset. Since the TLS layer may already hold records read with the
// request, a watch over TLS also looks once as soon as it starts.
class ClientWatch {
 public:
  // Bytes kept for the session; more than this and the rest is dropped, and the
  // connection must close after its response (its next request can no longer be read).
  static constexpr std::size_t kKeptLimit = 64 << 10;

  explicit ClientWatch(asio::ip::tcp::socket& socket);
  // Over TLS: `socket` is the TCP socket under `tls`.
  ClientWatch(asio::ip::tcp::socket& socket, TlsStream& tls);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts watching on the first call. Emits partial cancellation on the slot when the
  // client half-closes, terminal when it resets (see above); at most one of them.
  asio::cancellation_slot slot();
  // Ends the watch; the socket is free for the session again. Idempotent.
  void stop();
  // After stop(): the bytes the client sent while watched, in order.
  std::string takeKept();
  // After stop(): bytes were dropped beyond kKeptLimit.
  bool overflowed() const { return state_->overflowed; }
  // The client went away (a socket error was seen): nobody reads an answer.
  bool gone() const { return state_->gone; }
  // The client shut down its sending side (the end of the stream was seen); it may still
  // read the answer, and sends no further request.
  bool halfClosed() const { return state_->halfClosed; }

 private:
  struct State {
    bool active = true;
    bool gone = false;
    bool halfClosed = false;
    bool overflowed = false;
    std::string kept;
    asio::cancellation_signal signal;
    TlsStream* tls = nullptr;  // read through when set
  };
  static void arm(const std::shared_ptr<State>& state, asio::ip::tcp::socket& socket);
  static void drain(const std::shared_ptr<State>& state, asio::ip::tcp::socket& socket);
  static void drainTls(const std::shared_ptr<State>& state, asio::ip::tcp::socket& socket);
  // Keeps the `n` octets the client sent, or what kKeptLimit leaves room for.
  static void keep(State& state, const char* data, std::size_t n);

  asio::ip::tcp::socket& socket_;
  std::shared_ptr<State> state_;
  bool started_ = false;
};

class Exchange {
 public:
  Exchange(Request& request, Response& response, beast::tcp_stream& stream, ClientWatch& watch)
      : request_(request), response_(response), stream_(&stream), watch_(watch) {}
  Exchange(Request& request, Response& response, TlsStream& stream, ClientWatch& watch)
      : request_(request), response_(response), tls_(&stream), watch_(watch) {}

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  // Starts as an empty 200 answer; the session writes it after the handler returns.
  Response& response() { return response_; }

  // The connection speaks TLS (https, wss).
  bool secure() const { return tls_ != nullptr; }

  // Takes over the connection (a WebSocket upgrade): takeStream() on a plain one,
  // takeTlsStream() when secure(). The session then ends without writing the response;
  // the new owner closes the connection.
  beast::tcp_stream takeStream() {
    watch_.stop();
    taken_ = true;
    return std::move(*stream_);
  }
  TlsStream takeTlsStream();
  // Ends the connection without an answer; the session then ends as after a take-over.
  void closeConnection();
  bool streamTaken() const { return taken_; }

  // A handler that takes the connection over for a WebSocket tells the session how its
  // handshake was answered as soon as that is known: 101, or the status of a refusal
  // written in its place. The session counts the request then, not when the WebSocket
  // ends, and holds an accepted one as open until the handler returns. A handler that
  // takes the stream and reports nothing is counted as abandoned.
  using HandshakeReport = std::function<void(unsigned status)>;
  void onHandshake(HandshakeReport report) { handshake_ = std::move(report); }
  void handshakeAnswered(unsigned status) {
    if (handshake_) handshake_(status);
  }

  // Fires while the handler waits: terminal cancellation when the client resets the
  // connection, partial when it half-closes (it still reads the answer; see ClientWatch).
  // Bind it to such waits: asio::bind_cancellation_slot(ex.clientGone(),
  // asio::use_awaitable). Costs one pending readiness wait on the socket from the first
  // call on.
  asio::cancellation_slot clientGone() { return watch_.slot(); }

  // A step the session runs once the fate of the response is known, before it reads the
  // next request: `delivered` is true when the response was written whole and every
  // octet of it acknowledged by the client's TCP within the write time-out, false when
  // the client left first, the write failed or stalled, or nothing was written.
  using AfterWrite = std::function<asio::awaitable<void>(bool delivered)>;
  void afterWrite(AfterWrite step) { afterWrite_ = std::move(step); }
  AfterWrite takeAfterWrite() { return std::move(afterWrite_); }

 private:
  Request& request_;
  Response& response_;
  beast::tcp_stream* stream_ = nullptr;  // one of the two
  TlsStream* tls_ = nullptr;
  ClientWatch& watch_;
  bool taken_ = false;
  AfterWrite afterWrite_;
  HandshakeReport handshake_;
};

// Handlers may co_await (the message endpoint waits on the store). They run on the
// connection's strand; one connection never runs two handlers at once.
using Handler = std::function<asio::awaitable<void>(Exchange&)>;

}  // namespace kestosrv::http
