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

asio::awaitable<std::optional<std::vector<Result<Reply>>>> sendPipeline(
    StoreClient& client, std::vector<std::vector<std::string>> commands) {
  co_return co_await client.pipeline(std::move(commands));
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

asio::awaitable<std::vector<Result<Reply>>> uncancellablePipeline(
    StoreClient& client, std::vector<std::vector<std::string>> commands) {
  const std::size_t n = commands.size();
  auto r = co_await asio::co_spawn(
      co_await asio::this_coro::executor, sendPipeline(client, std::move(commands)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (r) co_return std::move(*r);
  std::vector<Result<Reply>> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(Error(ErrorCode::unavailable, "redis command ended without a result"));
  }
  co_return out;
}

}  // namespace vevuzezu::server
