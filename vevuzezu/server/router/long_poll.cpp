#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "vevuzezu/server/router/coroutine_frames.hpp"
#include "vevuzezu/server/router/keys.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> requestCancelled() {
  const auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Costs one store connection of its own for the whole wait, and nothing while waiting:
// the wait is a timer and a read on that connection. The subscription (a local object)
// closes its connection on every return below.
asio::awaitable<Result<PulledMessages>> RedisRouter::subscribe(const ToServerMessage& msg,
                                                               std::int64_t timeout) {
  if (auto st = co_await incrCounter(keys::kMessagesSubscription); !st) {
    co_return std::move(st).error();
  }
  std::vector<std::string> channels;
  channels.reserve(static_cast<std::size_t>(msg.pull_request_size()));
  for (const auto& request : msg.pull_request()) {
    channels.push_back(keys::messageChannel(request.lookup_key()));  // repeats kept
  }

  // The store client bounds the confirmations by its command time-out and ends them
  // on the request's cancellation. A cancellation that came while a store command was
  // running was only recorded, so it is looked at before each wait.
  if (co_await requestCancelled()) co_return requestCancelledError();
  auto opened = co_await client_->subscribe(std::move(channels));
  if (!opened) {
    if (co_await requestCancelled()) co_return requestCancelledError();
    co_return std::move(opened).error();
  }
  Subscription pubsub = std::move(*opened);

  // Catches what was stored between the first pass and the subscription.
  auto fromServer = co_await checkForMessage(msg);
  if (!fromServer || hasPullResult(fromServer->response)) co_return fromServer;

  const auto wait = std::chrono::seconds(std::min(timeout, kMaxLongPoll));
  if (co_await requestCancelled()) co_return requestCancelledError();
  auto note = co_await pubsub.receive(wait);
  if (co_await requestCancelled()) co_return requestCancelledError();
  if (!note) co_return std::move(note).error();
  if (!note->has_value()) co_return fromServer;  // the deadline: the re-check's empty result

  // Any notification ends the wait; the third pass answers, whatever it finds.
  co_return co_await checkForMessage(msg);
}

}  // namespace vevuzezu::server
