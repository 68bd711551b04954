#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/clock.hpp"
#include "vevuzezu/server/router/command_args.hpp"
#include "vevuzezu/server/router/coroutine_frames.hpp"
#include "vevuzezu/server/router/keys.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// SPOP for every message (one without a delivery uuid reads "dvyrq:", which is never
// written), then ZADD and PUBLISH for each receipt requested.
asio::awaitable<Status> RedisRouter::deliverReceipts(const PulledMessages& pull) {
  for (const auto& t : pull.taken) {
    auto requester = co_await command(commandArgs("SPOP", keys::receiptRequests(t.deliveryUuid)));
    if (!requester) {
      // The response is not going out: its messages must not be lost with it.
      co_await putBack(pull);
      co_return std::move(requester).error();
    }
    if (requester->isNil()) continue;
    (void)co_await command(commandArgs("ZADD", keys::receipts(requester->str()),
                                       std::to_string(nowUnixSeconds()), t.deliveryUuid));
    (void)co_await command(commandArgs("PUBLISH", keys::receiptChannel(t.deliveryUuid), "!"));
  }
  co_return Status{};
}

asio::awaitable<void> RedisRouter::putBack(const PulledMessages& pull) {
  std::size_t lost = 0;
  std::string lastError;
  for (const auto& t : pull.taken) {
    auto r = co_await command(commandArgs("ZADD", t.key, t.score, t.member));
    if (!r) {
      ++lost;
      lastError = r.error().what();
    }
  }
  if (lost > 0) {
    logger().error("failed to put back " + std::to_string(lost) + " pulled messages: " + lastError);
  }
}

}  // namespace vevuzezu::server
