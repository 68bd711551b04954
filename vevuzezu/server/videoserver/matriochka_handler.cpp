// The nested-forwarding section: the request is queued in "mtk", scored by its arrival
// second, for a forwarder that is not part of this server. It is queued whole except for
// its secret members (passwords, secret keys, credentials), which would otherwise sit in
// the store in the clear; nothing else here looks inside the request. Identical bytes
// queued again only move to the later second.

#include "vevuzezu/server/videoserver/matriochka_handler.hpp"

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"
#include "vevuzezu/server/videoserver/secret_members.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// One ZADD. The request is acknowledged only once the store holds it: a client told that
// its request was accepted must be able to rely on it being queued.
asio::awaitable<Result<FromServerMessage>> handleMatriochka(const MatriochkaContext& ctx,
                                                            const ToServerMessage& msg) {
  FromServerMessage response;

  ToServerMessage kept = msg;
  removeSecretMembers(kept);
  std::string member;
  if (!kept.SerializeToString(&member)) co_return Error("unable to serialize ToServerMessage");
  auto queued = co_await uncancellableCommand(
      ctx.store, commandArgs("ZADD", keys::kMatriochkaQueue, std::to_string(nowUnixSeconds()),
                             std::move(member)));
  if (!queued)
    co_return Error::wrap("failed to queue matriochka request", std::move(queued).error());
  response.set_uuid_ack(msg.uuid());
  co_return response;
}

}  // namespace vevuzezu::server
