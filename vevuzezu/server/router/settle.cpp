// The settle step of a pull pass: once its reply was written, the messages leave the
// store; when it was not, they are put back.

#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/delivery.hpp"
#include "vevuzezu/server/router/mailbox.hpp"
#include "vevuzezu/server/router/store_script.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

// The receipts first, then the removal: a step whose reply is lost may or may not have
// happened, and in that doubt the messages stay (leased, then turned back) and come
// again, so a receipt is never lost with them; writing it again changes nothing. On one
// server both are one script, one round trip (scripts::kSettle); in a cluster the
// receipts, and the leases of each lookup key, live in slots of their own.
asio::awaitable<Status> Mailbox::settle(const PulledMessages& pull) {
  if (!client_.cluster()) {
    const std::int64_t now = nowUnixSeconds(), keep = receipts_.retention();
    auto r = co_await runScript(client_, scripts::kSettle, [&](std::vector<std::string>& args) {
      args.push_back(std::to_string(2 * pull.leased.size() + pull.deliveryUuids.size()));
      for (const auto& leased : pull.leased) {
        args.push_back(leased.key);
        args.push_back(keys::mailboxBytesOf(leased.key));
      }
      for (const auto& uuid : pull.deliveryUuids) args.push_back(keys::receiptRequests(uuid));
      args.push_back(std::to_string(pull.leased.size()));
      args.push_back(pull.token);
      args.push_back(std::to_string(now));
      args.push_back(std::to_string(now - keep));
      args.push_back(std::to_string(keep));
      args.insert(args.end(), pull.deliveryUuids.begin(), pull.deliveryUuids.end());
      for (const auto& leased : pull.leased) {
        args.push_back(std::to_string(leased.scores.size()));
        args.insert(args.end(), leased.scores.begin(), leased.scores.end());
      }
    });
    if (!r) {
      co_await release(pull);
      co_return std::move(r).error();
    }
    co_return Status{};
  }
  for (const auto& uuid : pull.deliveryUuids) {
    if (auto st = co_await receipts_.deliver(uuid); !st) {
      co_await release(pull);
      co_return st;
    }
  }
  for (const auto& leased : pull.leased) {
    if (auto r = co_await endLease(leased, pull.token, true); !r) {
      co_await release(pull);
      co_return std::move(r).error();
    }
  }
  co_return Status{};
}

asio::awaitable<Result<Reply>> Mailbox::endLease(const LeasedKey& leased, const std::string& token,
                                                 bool remove) {
  co_return co_await runScript(client_, scripts::kEndLease, [&](std::vector<std::string>& args) {
    args.emplace_back("2");
    args.push_back(leased.key);
    args.push_back(keys::mailboxBytesOf(leased.key));
    args.emplace_back(remove ? "1" : "0");
    args.push_back(token);
    args.insert(args.end(), leased.scores.begin(), leased.scores.end());
  });
}

asio::awaitable<void> Mailbox::release(const PulledMessages& pull) {
  std::size_t failed = 0;
  std::string lastError;
  for (const auto& leased : pull.leased) {
    if (auto r = co_await endLease(leased, pull.token, false); !r) {
      ++failed;
      lastError = r.error().what();
    }
  }
  // How far a lost lease reply may have reached: one portion, and the leases of other
  // passes it stepped over.
  const std::string reach = std::to_string(pull_.maxMessages * 2 + 256);
  for (const auto& key : pull.uncertain) {
    auto r = co_await runScript(client_, scripts::kReleaseLeaseByToken,
                                [&](std::vector<std::string>& args) {
                                  args.emplace_back("1");
                                  args.push_back(key);
                                  args.push_back(pull.token);
                                  args.push_back(reach);
                                });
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
