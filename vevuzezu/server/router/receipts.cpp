#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// Per message with a delivery uuid: one requester is read from its receipt requests, the
// receipt is written and announced, and only then is the request removed. A step whose
// reply is lost may or may not have happened, so the order is what keeps the receipt:
// until the removal is known to be done the request stays, and the message goes back
// with it; writing the same receipt again on the next pull changes nothing. The receipt
// key is named after the requester, so the steps cannot be one script over declared keys.
asio::awaitable<Status> RedisRouter::deliverReceipts(const PulledMessages& pull) {
  for (const auto& t : pull.taken) {
    if (t.deliveryUuid.empty()) continue;
    auto st = co_await deliverReceipt(t.deliveryUuid);
    if (!st) {
      // The response is not going out: its messages must not be lost with it.
      co_await putBack(pull);
      co_return st;
    }
  }
  co_return Status{};
}

asio::awaitable<Status> RedisRouter::deliverReceipt(const std::string& deliveryUuid) {
  const std::string requests = keys::receiptRequests(deliveryUuid);
  auto requester = co_await command(commandArgs("SRANDMEMBER", requests));
  if (!requester) co_return std::move(requester).error();
  if (requester->isNil()) co_return Status{};
  if (!requester->isBulk()) {
    co_return Error(ErrorCode::unavailable,
                    "unexpected reply to SRANDMEMBER: " + std::string(kindName(requester->kind())));
  }
  const std::string who = requester->str();
  auto written = co_await writeReceipt(who, deliveryUuid);
  if (!written) co_return std::move(written).error();
  (void)co_await command(
      commandArgs(client_->publishCommand(), keys::receiptChannel(deliveryUuid), "!"));
  auto removed = co_await command(commandArgs("SREM", requests, who));
  if (!removed) co_return std::move(removed).error();
  co_return Status{};
}

asio::awaitable<Status> RedisRouter::writeReceipt(const std::string& requester,
                                                  const std::string& deliveryUuid) {
  const std::int64_t now = nowUnixSeconds(), keep = bounds_.receiptRetention;
  auto r = co_await command(commandArgs(
      "EVAL", scripts::kWriteReceipt, "1", keys::receipts(requester), std::to_string(now),
      deliveryUuid, std::to_string(now - keep), std::to_string(keep)));
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

// Each message goes back with its byte total (kPutBack), whatever the store's memory.
asio::awaitable<void> RedisRouter::putBack(const PulledMessages& pull) {
  std::size_t lost = 0;
  std::string lastError;
  for (const auto& t : pull.taken) {
    auto r = co_await command(commandArgs("EVAL", scripts::kPutBack, "2", t.key,
                                          keys::mailboxBytesOf(t.key), t.score, t.member));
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
