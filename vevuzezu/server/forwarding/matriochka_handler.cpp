// The nested-forwarding section: the request is queued in "mtk", scored by its arrival
// second, for a forwarder that is not part of this server. It is queued whole except for
// its secret members (passwords, secret keys, credentials), which would otherwise sit in
// the store in the clear; nothing else here looks inside the request. Identical bytes
// queued again only move to the later second.

#include "vevuzezu/server/forwarding/matriochka_handler.hpp"

#include <algorithm>
#include <string_view>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/secret_members.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// The queue grows by one and is cut back to its bound in one script: the ZADD first, so a
// store out of memory refuses it before anything changed.
//   KEYS[1] the queue  ARGV[1] score  ARGV[2] the request  ARGV[3] most entries
constexpr std::string_view kQueueTrimmed = R"lua(
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])
local extra = redis.call('ZCARD', KEYS[1]) - tonumber(ARGV[3])
if extra > 0 then redis.call('ZREMRANGEBYRANK', KEYS[1], 0, extra - 1) end
return 1
)lua";

}  // namespace

// One round trip. The request is acknowledged only once the store holds it: a client told
// that its request was accepted must be able to rely on it being queued (until the
// forwarder takes it, or newer requests push it out of the bounded queue).
asio::awaitable<Result<FromServerMessage>> handleMatriochka(const MatriochkaContext& ctx,
                                                            const ToServerMessage& msg) {
  FromServerMessage response;

  ToServerMessage kept = msg;
  removeSecretMembers(kept);
  std::string member;
  if (!kept.SerializeToString(&member)) co_return Error("unable to serialize ToServerMessage");
  auto queued = co_await uncancellableCommand(
      ctx.store, commandArgs("EVAL", kQueueTrimmed, "1", keys::kMatriochkaQueue,
                             std::to_string(nowUnixSeconds()), std::move(member),
                             std::to_string(std::max<std::int64_t>(ctx.maxQueue, 1))));
  if (!queued)
    co_return Error::wrap("failed to queue matriochka request", std::move(queued).error());
  response.set_uuid_ack(msg.uuid());
  co_return response;
}

}  // namespace vevuzezu::server
