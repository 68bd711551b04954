#include "kestosrv/http/http_session.hpp"

#include "kestosrv/http/http_session_impl.hpp"

namespace kestosrv::http {

asio::awaitable<void> runHttpSession(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const PathRouter> routes, HttpOptions options,
                                     std::unique_ptr<ConnectionLimit::Slot> slot) {
  return session_impl::runSession(beast::tcp_stream(std::move(socket)), nullptr, std::move(routes),
                                  std::move(options), std::move(slot));
}

}  // namespace kestosrv::http
