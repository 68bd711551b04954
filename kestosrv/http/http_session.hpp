#pragma once
// One HTTP/1.1 connection: reads requests one after another (keep-alive), hands each to
// the path table and writes the handler's response.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "kestosrv/http/path_router.hpp"

namespace kestosrv::http {

struct HttpOptions {
  // Largest request body read into memory; empty means no limit (what the message
  // endpoint asks for today). A larger body is answered 413 and the connection closed.
  std::optional<std::uint64_t> bodyLimit;
  // Largest request header block; a larger one is answered 431.
  std::uint32_t headerLimit = 1 << 20;
};

asio::awaitable<void> runHttpSession(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const PathRouter> routes, HttpOptions options);

}  // namespace kestosrv::http
