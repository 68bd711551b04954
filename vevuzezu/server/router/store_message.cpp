#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/clock.hpp"
#include "vevuzezu/server/router/command_args.hpp"
#include "vevuzezu/server/router/coroutine_frames.hpp"
#include "vevuzezu/server/router/keys.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// Each message costs ZADD + PUBLISH (+ SADD for a receipt request), one round trip each.
// The ZADD and the SADD are checked: the request is acknowledged only for what the store
// holds. A failure leaves the messages before it stored and announced.
asio::awaitable<Result<FromServerMessage>> RedisRouter::storeMessage(const ToServerMessage& msg) {
  FromServerMessage response;
  if (auto st = co_await incrCounter(keys::kUserMessages); !st) co_return std::move(st).error();

  for (const auto& m : msg.messages()) {
    std::string member;
    if (!m.SerializeToString(&member)) co_return Error("failed to serialize user message");
    const std::string& destination = m.destination();
    auto added = co_await command(
        commandArgs("ZADD", keys::messages(destination), std::to_string(nowUnixSeconds()), member));
    if (!added) co_return std::move(added).error();
    // Only a long poll listens; a lost announcement delays it until its deadline.
    (void)co_await command(commandArgs("PUBLISH", keys::messageChannel(destination), "!"));
    if (!m.server_delivery_uuid().empty()) {
      auto requested = co_await command(
          commandArgs("SADD", keys::receiptRequests(m.server_delivery_uuid()), msg.from()));
      if (!requested) co_return std::move(requested).error();
    }
  }
  response.set_uuid_ack(msg.uuid());
  co_return response;
}

}  // namespace vevuzezu::server
