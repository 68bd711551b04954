// The parts of an exchange that reach into a TLS connection.

#include "kestosrv/http/exchange.hpp"

#include "kestosrv/http/tls_stream.hpp"

namespace kestosrv::http {

TlsStream Exchange::takeTlsStream() {
  watch_.stop();
  taken_ = true;
  return std::move(*tls_);
}

void Exchange::closeConnection() {
  watch_.stop();
  taken_ = true;
  boost::system::error_code ignored;
  auto& socket = tls_ != nullptr ? tls_->next_layer().socket() : stream_->socket();
  socket.close(ignored);
}

}  // namespace kestosrv::http
