/*
 * Runs a store command in a spawned coroutine that the caller's cancellation does not reach, then
 * hands back its reply.
 */
#include "vevuzezu/server/store/uncancellable_command.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// The optional gives co_spawn an empty result to default-construct, whatever Result<Reply> itself
// allows.
asio::awaitable<std::optional<Result<Reply>>> sendCommand(StoreClient& client,
                                                          std::vector<std::string> args) {
  co_return co_await client.command(std::move(args));
}

}  // namespace

asio::awaitable<Result<Reply>> uncancellableCommand(StoreClient& client,
                                                    std::vector<std::string> args) {
  // Without the explicit empty slot, use_awaitable would pass the caller's cancellation on to the
  // command. The caller stays suspended until it ends.
  auto r = co_await asio::co_spawn(
      co_await asio::this_coro::executor, sendCommand(client, std::move(args)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!r) co_return Error(ErrorCode::unavailable, "redis command ended without a result");
  co_return std::move(*r);
}

}  // namespace vevuzezu::server
