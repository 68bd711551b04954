#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/clock.hpp"
#include "vevuzezu/server/router/command_args.hpp"
#include "vevuzezu/server/router/coroutine_frames.hpp"
#include "vevuzezu/server/router/keys.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// One round trip per message: a script stores the message, its receipt request when it
// has a delivery uuid, and announces it, as one step. A message is never stored without
// the receipt request its sender was told about: when the store refuses either, neither
// is written and the request fails, unacknowledged. A failure leaves the messages before
// it stored and announced.
asio::awaitable<Result<FromServerMessage>> RedisRouter::storeMessage(const ToServerMessage& msg) {
  FromServerMessage response;
  if (auto st = co_await incrCounter(keys::kUserMessages); !st) co_return std::move(st).error();

  for (const auto& m : msg.messages()) {
    std::string member;
    if (!m.SerializeToString(&member)) co_return Error("failed to serialize user message");
    const std::string& destination = m.destination();
    const bool receipt = !m.server_delivery_uuid().empty();
    auto args = commandArgs("EVAL", scripts::kStoreMessage, receipt ? "2" : "1",
                            keys::messages(destination));
    if (receipt) args.push_back(keys::receiptRequests(m.server_delivery_uuid()));
    args.push_back(std::to_string(nowUnixSeconds()));
    args.push_back(std::move(member));
    args.push_back(keys::messageChannel(destination));
    if (receipt) args.push_back(msg.from());
    auto stored = co_await command(std::move(args));
    if (!stored) co_return std::move(stored).error();
  }
  response.set_uuid_ack(msg.uuid());
  co_return response;
}

}  // namespace vevuzezu::server
