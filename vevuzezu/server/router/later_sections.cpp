// The video, nested-forwarding and invitation sections. Their handlers live with their
// own modules once those land; until then each answers with an empty response so that
// Route's order and outcomes are already in place.

#include "vevuzezu/server/router/coroutine_frames.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

asio::awaitable<Result<FromServerMessage>> RedisRouter::handleVideo(const ToServerMessage&) {
  co_return FromServerMessage();
}

asio::awaitable<Result<FromServerMessage>> RedisRouter::handleMatriochka(const ToServerMessage&) {
  co_return FromServerMessage();
}

asio::awaitable<Result<FromServerMessage>> RedisRouter::handleInvitation(const ToServerMessage&) {
  co_return FromServerMessage();
}

}  // namespace vevuzezu::server
