// The settle step of a pull pass: once its reply was written, the messages leave the
// store; when it was not, they are put back.

#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/delivery.hpp"
#include "vevuzezu/server/router/mailbox.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// The receipts first, then the removal: a step whose reply is lost may or may not have
// happened, and in that doubt the messages stay (leased, then turned back) and come
// again, so a receipt is never lost with them; writing it again changes nothing.
asio::awaitable<Status> Mailbox::settle(const PulledMessages& pull) {
  for (const auto& uuid : pull.deliveryUuids) {
    if (auto st = co_await receipts_.deliver(uuid); !st) {
      co_await release(pull);
      co_return st;
    }
  }
  for (const auto& leased : pull.leased) {
    auto args = commandArgs("EVAL", scripts::kEndLease, "2", leased.key,
                            keys::mailboxBytesOf(leased.key), "1", pull.token);
    args.insert(args.end(), leased.scores.begin(), leased.scores.end());
    if (auto r = co_await uncancellableCommand(client_, std::move(args)); !r) {
      co_await release(pull);
      co_return std::move(r).error();
    }
  }
  co_return Status{};
}

asio::awaitable<void> Mailbox::release(const PulledMessages& pull) {
  std::size_t failed = 0;
  std::string lastError;
  for (const auto& leased : pull.leased) {
    auto args = commandArgs("EVAL", scripts::kEndLease, "2", leased.key,
                            keys::mailboxBytesOf(leased.key), "0", pull.token);
    args.insert(args.end(), leased.scores.begin(), leased.scores.end());
    if (auto r = co_await uncancellableCommand(client_, std::move(args)); !r) {
      ++failed;
      lastError = r.error().what();
    }
  }
  // How far a lost lease reply may have reached: one portion, and the leases of other
  // passes it stepped over.
  const std::string reach = std::to_string(pull_.maxMessages * 2 + 256);
  for (const auto& key : pull.uncertain) {
    auto r = co_await uncancellableCommand(
        client_, commandArgs("EVAL", scripts::kReleaseLeaseByToken, "1", key, pull.token, reach));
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
  Mailbox* mailbox = std::exchange(mailbox_, nullptr);
  co_return co_await mailbox->settle(pull_);
}

asio::awaitable<void> Delivery::release() {
  if (!pending()) co_return;
  Mailbox* mailbox = std::exchange(mailbox_, nullptr);
  co_await mailbox->release(pull_);
}

}  // namespace vevuzezu::server
