// The client watch's reading over TLS, apart from the plain one so that only this file
// and the TLS session pull in OpenSSL's stream.

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "kestosrv/http/exchange.hpp"
#include "kestosrv/http/tls_stream.hpp"

namespace kestosrv::http {

// Reads what the TLS layer can give without waiting: the socket is put in non-blocking
// mode for these reads only, so a record not yet whole ends the round with "would block"
// and stays in the TLS layer for the next one.
void ClientWatch::drainTls(const std::shared_ptr<State>& state, asio::ip::tcp::socket& socket) {
  char scratch[4096];
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    state->gone = true;
    state->signal.emit(asio::cancellation_type::terminal);
    return;
  }
  for (;;) {
    const auto n = state->tls->read_some(asio::buffer(scratch), ec);
    if (ec) break;
    if (n == 0) {
      ec = asio::error::would_block;
      break;
    }
    keep(*state, scratch, n);
  }
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    arm(state, socket);
    return;
  }
  // A close_notify (the end of the stream) or a FIN without one (a truncated stream).
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    state->halfClosed = true;
    state->signal.emit(asio::cancellation_type::partial);
    return;
  }
  state->gone = true;  // a reset, or a TLS failure
  state->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace kestosrv::http
