// The session over TLS: the handshake, the close_notify, and the session's body
// instantiated for the TLS stream, apart from the plain one so that the two compile side
// by side.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "kestosrv/http/http_session.hpp"
#include "kestosrv/http/http_session_impl.hpp"
#include "kestosrv/http/tls_stream.hpp"

namespace kestosrv::http {

namespace session_impl {

asio::awaitable<bool> tlsHandshake(TlsStream& stream, std::chrono::steady_clock::time_point due) {
  beast::get_lowest_layer(stream).expires_at(due);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
  co_return !ec;
}

asio::awaitable<void> sendCloseNotify(TlsStream& stream,
                                      std::chrono::steady_clock::duration timeout) {
  // Taken as answered already, the shutdown writes our close_notify and returns: the
  // client's own, if it sends one, is read and dropped with the rest.
  SSL_set_shutdown(stream.native_handle(),
                   SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
  beast::get_lowest_layer(stream).expires_after(timeout);
  auto [ec] = co_await stream.async_shutdown(kAwait);
  (void)ec;
  beast::get_lowest_layer(stream).expires_never();
}

}  // namespace session_impl

asio::awaitable<void> runTlsSession(asio::ip::tcp::socket socket,
                                    std::shared_ptr<asio::ssl::context> context,
                                    std::shared_ptr<const PathRouter> routes, HttpOptions options,
                                    std::unique_ptr<ConnectionLimit::Slot> slot) {
  TlsStream stream(std::move(socket), *context);
  return session_impl::runSession(std::move(stream), std::move(context), std::move(routes),
                                  std::move(options), std::move(slot));
}

}  // namespace kestosrv::http
