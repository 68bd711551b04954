// The router's side of the sections handled by other modules: the section's counter,
// then the module's entry function with the context it needs and nothing more.

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/forwarding/matriochka_handler.hpp"
#include "vevuzezu/server/identity/identity.hpp"
#include "vevuzezu/server/invitation/invitation_handler.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/videoserver/video_handler.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

asio::awaitable<Result<FromServerMessage>> RedisRouter::handleVideo(const ToServerMessage& msg) {
  if (auto st = co_await counters_.raise(keys::kVideo); !st) co_return std::move(st).error();
  const VideoContext ctx{server_.VideoServer};
  co_return server::handleVideo(ctx, msg);
}

asio::awaitable<Result<FromServerMessage>> RedisRouter::handleMatriochka(
    const ToServerMessage& msg) {
  if (auto st = co_await counters_.raise(keys::kMatriochka); !st) co_return std::move(st).error();
  const MatriochkaContext ctx{*client_, bounds_.maxForwardQueue};
  co_return co_await server::handleMatriochka(ctx, msg);
}

asio::awaitable<Result<FromServerMessage>> RedisRouter::handleInvitation(
    const ToServerMessage& msg) {
  if (auto st = co_await counters_.raise(keys::kInvitation); !st) co_return std::move(st).error();
  const InvitationContext ctx{*client_, hasher_, invitationTimeout_, bounds_.invitationRetention};
  co_return co_await server::handleInvitation(ctx, msg);
}

}  // namespace vevuzezu::server
