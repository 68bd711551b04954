#include "vevuzezu/server/router/receipts.hpp"

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/router/store_script.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

asio::awaitable<Status> Receipts::deliver(const std::string& deliveryUuid) {
  const std::string requests = keys::receiptRequests(deliveryUuid);
  auto requester = co_await uncancellableCommand(client_, commandArgs("SRANDMEMBER", requests));
  if (!requester) co_return std::move(requester).error();
  if (requester->isNil()) co_return Status{};
  if (!requester->isBulk()) {
    co_return Error(ErrorCode::unavailable,
                    "unexpected reply to SRANDMEMBER: " + std::string(kindName(requester->kind())));
  }
  const std::string who = requester->str();
  auto written = co_await write(who, deliveryUuid);
  if (!written) co_return std::move(written).error();
  (void)co_await uncancellableCommand(
      client_, commandArgs(client_.publishCommand(), keys::receiptChannel(deliveryUuid), "!"));
  auto removed = co_await uncancellableCommand(client_, commandArgs("SREM", requests, who));
  if (!removed) co_return std::move(removed).error();
  co_return Status{};
}

asio::awaitable<Status> Receipts::write(const std::string& requester,
                                        const std::string& deliveryUuid) {
  const std::int64_t now = nowUnixSeconds(), keep = bounds_.receiptRetention;
  auto r = co_await runScript(client_, scripts::kWriteReceipt, [&](std::vector<std::string>& a) {
    a.emplace_back("1");
    a.push_back(keys::receipts(requester));
    a.push_back(std::to_string(now));
    a.push_back(deliveryUuid);
    a.push_back(std::to_string(now - keep));
    a.push_back(std::to_string(keep));
  });
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

}  // namespace vevuzezu::server
