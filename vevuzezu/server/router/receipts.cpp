/*
 * Ends the leases of a pull in one of two ways once the fate of its reply is known. A Delivery
 * passes its pull to the router: confirm leads to settle, which writes the receipts and then
 * removes the messages, and release turns the messages back. When a step of settle fails, it
 * releases the whole pull itself before it returns the error, so its caller has nothing left to
 * undo.
 */
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// The receipts first, then the removal: a step whose reply is lost may or may not have
// happened, and in that doubt the messages stay (leased, then turned back) and come
// again, so a receipt is never lost with them; writing it again changes nothing.
asio::awaitable<Status> RedisRouter::settle(const PulledMessages& pull) {
  for (const auto& uuid : pull.deliveryUuids) {
    if (auto st = co_await deliverReceipt(uuid); !st) {
      co_await release(pull);
      co_return st;
    }
  }
  for (const auto& leased : pull.leased) {
    // The "1" ends the lease by removing the messages; release runs the same script with "0" to
    // keep them.
    auto args = commandArgs("EVAL", scripts::kEndLease, "2", leased.key,
                            keys::mailboxBytesOf(leased.key), "1", pull.token);
    args.insert(args.end(), leased.scores.begin(), leased.scores.end());
    if (auto r = co_await command(std::move(args)); !r) {
      co_await release(pull);
      co_return std::move(r).error();
    }
  }
  co_return Status{};
}

asio::awaitable<Status> RedisRouter::deliverReceipt(const std::string& deliveryUuid) {
  const std::string requests = keys::receiptRequests(deliveryUuid);
  // SRANDMEMBER reads a requester without removing it, so a failure further down leaves the
  // request in place for the next attempt. Nil means that nobody is waiting for this receipt,
  // which counts as success.
  auto requester = co_await command(commandArgs("SRANDMEMBER", requests));
  if (!requester) co_return std::move(requester).error();
  if (requester->isNil()) co_return Status{};
  if (!requester->isBulk()) {
    co_return Error(ErrorCode::unavailable,
                    "unexpected reply to SRANDMEMBER: " + std::string(kindName(requester->kind())));
  }
  // The order matters from here: the receipt is written, then announced, and the requester is
  // forgotten last. The result of the announcement is dropped, since the receipt is already stored
  // by then.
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
  // With now = 1000000 and keep = 3600, the script is given 996400 as its cutoff.
  const std::int64_t now = nowUnixSeconds(), keep = bounds_.receiptRetention;
  auto r = co_await command(commandArgs(
      "EVAL", scripts::kWriteReceipt, "1", keys::receipts(requester), std::to_string(now),
      deliveryUuid, std::to_string(now - keep), std::to_string(keep)));
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

// A failed key does not stop the loop: the remaining keys are still tried, and one log line at the
// end gives the number of failures and the last error.
asio::awaitable<void> RedisRouter::release(const PulledMessages& pull) {
  std::size_t failed = 0;
  std::string lastError;
  for (const auto& leased : pull.leased) {
    auto args = commandArgs("EVAL", scripts::kEndLease, "2", leased.key,
                            keys::mailboxBytesOf(leased.key), "0", pull.token);
    args.insert(args.end(), leased.scores.begin(), leased.scores.end());
    if (auto r = co_await command(std::move(args)); !r) {
      ++failed;
      lastError = r.error().what();
    }
  }
  // How far a lost lease reply may have reached: one portion, and the leases of other
  // passes it stepped over.
  const std::string reach = std::to_string(pull_.maxMessages * 2 + 256);
  // No scores are known for these keys, so the token alone identifies the leases. With the default
  // of 100 messages, `reach` is 456.
  for (const auto& key : pull.uncertain) {
    auto r = co_await command(
        commandArgs("EVAL", scripts::kReleaseLeaseByToken, "1", key, pull.token, reach));
    if (!r) {
      ++failed;
      lastError = r.error().what();
    }
  }
  if (failed > 0) {
    logger().error("failed to release the leases of a pull on " + std::to_string(failed) +
                   " lookup keys, their messages come again in " +
                   std::to_string(pull_.leaseSeconds) + " s: " + lastError);
  }
}

asio::awaitable<Status> Delivery::confirm() {
  if (!pending()) co_return Status{};
  // router_ is cleared before the wait begins. The coroutine works on pull_ by reference, so this
  // Delivery must stay alive until it finishes.
  RedisRouter* router = std::exchange(router_, nullptr);
  co_return co_await router->settle(pull_);
}

asio::awaitable<void> Delivery::release() {
  if (!pending()) co_return;
  RedisRouter* router = std::exchange(router_, nullptr);
  co_await router->release(pull_);
}

}  // namespace vevuzezu::server
