#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// One round trip per message: a script stores the message, its receipt request when it
// has a delivery uuid, and announces it, as one step (in a cluster, up to three: see below). A
// message is never stored without the receipt request its sender was told about: when the store
// refuses either, neither is written and the request fails, unacknowledged. A failure leaves the
// messages before it stored and announced.
asio::awaitable<Result<FromServerMessage>> RedisRouter::storeMessage(const ToServerMessage& msg) {
  FromServerMessage response;
  if (auto st = co_await incrCounter(keys::kUserMessages); !st) co_return std::move(st).error();

  for (const auto& m : msg.messages()) {
    std::string member;
    if (!m.SerializeToString(&member)) co_return Error("failed to serialize user message");
    const std::string& destination = m.destination();
    bool receipt = !m.server_delivery_uuid().empty();
    if (receipt && client_->cluster()) {
      // In a cluster the message and its receipt request live in two slots, which one
      // script cannot touch. The receipt request goes first: should the message then
      // fail, the request stays unacknowledged and only an unused receipt request is
      // left, which a retry writes again unchanged; a message never waits without the
      // receipt request its sender was told about.
      auto requested = co_await command(
          commandArgs("SADD", keys::receiptRequests(m.server_delivery_uuid()), msg.from()));
      if (!requested) co_return std::move(requested).error();
      receipt = false;
    }
    auto args = commandArgs("EVAL", scripts::kStoreMessage, receipt ? "2" : "1",
                            keys::messages(destination));
    if (receipt) args.push_back(keys::receiptRequests(m.server_delivery_uuid()));
    args.push_back(std::to_string(nowUnixSeconds()));
    args.push_back(std::move(member));
    // In a cluster the channel's slot is not the message's: the script stores, and the
    // announcement follows on the channel's own master (see StoreClient::publishCommand).
    // The channel keeps its one-server name. A lost announcement only leaves a waiting
    // long poll to find the message at its next pass or at its deadline.
    args.push_back(client_->cluster() ? std::string() : keys::messageChannel(destination));
    if (receipt) args.push_back(msg.from());
    auto stored = co_await command(std::move(args));
    if (!stored) co_return std::move(stored).error();
    if (client_->cluster()) {
      (void)co_await command(
          commandArgs(client_->publishCommand(), keys::messageChannel(destination), "!"));
    }
  }
  response.set_uuid_ack(msg.uuid());
  co_return response;
}

}  // namespace vevuzezu::server
