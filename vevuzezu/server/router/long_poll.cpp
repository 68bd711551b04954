#include "vevuzezu/server/router/long_poll.hpp"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/router/cancellation.hpp"
#include "vevuzezu/server/router/client_state.hpp"
#include "vevuzezu/server/router/wait_request.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// Adds `amount` to `n` for as long as it lives: a long poll, or the octets it holds.
class WaitingCount {
 public:
  explicit WaitingCount(std::atomic<std::size_t>& n, std::size_t amount = 1)
      : n_(n), amount_(amount), now_(n.fetch_add(amount) + amount) {}
  ~WaitingCount() { n_.fetch_sub(amount_); }
  WaitingCount(const WaitingCount&) = delete;
  WaitingCount& operator=(const WaitingCount&) = delete;
  std::size_t now() const { return now_; }

 private:
  std::atomic<std::size_t>& n_;
  const std::size_t amount_;
  const std::size_t now_;
};

}  // namespace

void LongPoll::stop() {
  stopping_.store(true);
  client_.hub().wakeAll(HubWake::stopping);
}

// Costs a membership of the store client's subscriber hub for the whole wait, and no
// connection of its own: waiting is a timer on the request's side.
// The poll's counter travels with the re-check after joining the hub, in its round trip; a
// poll that ends before raises it on its own.
asio::awaitable<Result<PulledMessages>> LongPoll::wait(const ToServerMessage& msg,
                                                       std::int64_t timeout) {
  bool counted = false;
  auto r = co_await waitFor(msg, timeout, counted);
  if (!counted) {
    if (auto st = co_await counters_.raise(keys::kMessagesSubscription); !st) {
      if (r) co_await mailbox_.release(*r);
      co_return std::move(st).error();
    }
  }
  co_return r;
}

asio::awaitable<Result<PulledMessages>> LongPoll::waitFor(const ToServerMessage& msg,
                                                          std::int64_t timeout, bool& counted) {
  // Over a limit, or shutting down: the answer of a wait whose time ran out.
  WaitingCount waiting(waiting_);
  WaitingCount held(heldBytes_, heldOctets(msg));
  if (stopping_.load() || (limits_.maxLongPolls != 0 && waiting.now() > limits_.maxLongPolls) ||
      (limits_.maxLongPollBytes != 0 && held.now() > limits_.maxLongPollBytes)) {
    co_return PulledMessages{};
  }

  std::vector<std::string> channels;
  channels.reserve(static_cast<std::size_t>(msg.pull_request_size()));
  for (const auto& request : msg.pull_request()) {
    channels.push_back(keys::messageChannel(request.lookup_key()));
  }

  // A cancellation that came while a store command was running was only recorded, so it
  // is looked at before each wait. A client that half-closed gets the answer of a wait
  // whose time ran out.
  auto client = co_await clientState();
  if (client == ClientState::gone) co_return requestCancelledError();
  if (client == ClientState::halfClosed) co_return PulledMessages{};
  auto joined = co_await client_.hub().join(std::move(channels));
  client = co_await clientState();
  if (!joined) {
    if (client == ClientState::gone || joined.error().code() == ErrorCode::cancelled) {
      co_return requestCancelledError();
    }
    co_return std::move(joined).error();
  }
  HubMembership membership = std::move(*joined);
  // A shutdown that began while joining woke nobody on these channels yet.
  if (stopping_.load()) co_return PulledMessages{};
  if (client == ClientState::gone) co_return requestCancelledError();
  if (client == ClientState::halfClosed) co_return PulledMessages{};

  // Catches what was stored between the first pass and the subscription.
  counted = true;
  auto fromServer = co_await mailbox_.pass(msg, keys::kMessagesSubscription);
  if (!fromServer || hasPullResult(fromServer->response)) co_return fromServer;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min(timeout, kMaxLongPoll));
  for (;;) {
    // A client that half-closed gets the re-check's empty result.
    client = co_await clientState();
    if (client == ClientState::gone) co_return requestCancelledError();
    if (client == ClientState::halfClosed) co_return fromServer;
    std::optional<WaitingCount> asleep(std::in_place, sleeping_);
    // A half-close reaches this wait as well, and ends it; afterwards only terminal
    // cancellation reaches operations again. A reset forgets what the state recorded, so
    // it is read before (above, with nothing awaited since) and after.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation(),
                                                       asio::enable_partial_cancellation());
    auto woken = co_await membership.next(deadline);
    client = co_await clientState();
    co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation(),
                                                       asio::enable_terminal_cancellation());
    asleep.reset();
    if (client == ClientState::gone) co_return requestCancelledError();
    if (client == ClientState::halfClosed) co_return fromServer;
    if (!woken) co_return std::move(woken).error();
    // The deadline, or the server stopping: the re-check's empty result.
    if (!woken->has_value() || **woken == HubWake::stopping) co_return fromServer;
    if (**woken == HubWake::notified) {
      // Any notification ends the wait; the third pass answers, whatever it finds.
      co_return co_await passAfterWake(msg);
    }
    // The hub's connection came back, or (in a cluster) a channel's slot moved to another
    // master: what was announced meanwhile was missed.
    fromServer = co_await passAfterWake(msg);
    if (!fromServer || hasPullResult(fromServer->response)) co_return fromServer;
  }
}

// A pass after a wait may be the first command on a pooled connection that the store
// dropped meanwhile (a restart wakes every poll at once); such a connection fails its
// first command and is reopened by the next. A failed pass has taken nothing, so it is
// tried once more before the poll gives up.
asio::awaitable<Result<PulledMessages>> LongPoll::passAfterWake(const ToServerMessage& msg) {
  auto pass = co_await mailbox_.pass(msg);
  if (pass) co_return pass;
  co_return co_await mailbox_.pass(msg);
}

}  // namespace vevuzezu::server
