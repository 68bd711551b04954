#include "vevuzezu/server/store/hub_waiter.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

constexpr unsigned bit(HubWake w) { return 1u << static_cast<unsigned>(w); }

Error cancelledWait() {
  return Error(ErrorCode::cancelled, "waiting for a notification cancelled");
}

}  // namespace

// With zero channels the confirmed state holds from the start, so waiting for confirmations
// returns true without sleeping.
HubWaiter::HubWaiter(asio::any_io_executor home, std::size_t channels)
    : home_(std::move(home)),
      timer_(home_, asio::steady_timer::time_point::max()),
      unconfirmed_(channels) {}

void HubWaiter::confirmed() {
  // The captured shared_ptr keeps the waiter alive until the handler has run, so the waiter must
  // already be owned by a shared_ptr.
  asio::post(home_, [self = shared_from_this()] {
    // The counter is unsigned: without the check, one confirmation too many would wrap it and the
    // confirmed state would be lost.
    if (self->unconfirmed_ > 0) --self->unconfirmed_;
    self->timer_.cancel();
  });
}

void HubWaiter::wake(HubWake why) {
  asio::post(home_, [self = shared_from_this(), why] {
    self->wakes_ |= bit(why);
    self->timer_.cancel();
  });
}

bool HubWaiter::ready(Until until) const {
  return until == Until::confirmed ? unconfirmed_ == 0 : wakes_ != 0;
}

// Runs on home_: a check of the state and the start of the timer's wait are one step
// there, so a wake-up handed over in between cancels the wait instead of being missed.
asio::awaitable<Result<bool>> HubWaiter::sleep(Until until,
                                               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Checked before cancellation and the deadline, so news that arrives together with either is
    // still delivered.
    if (ready(until)) co_return true;
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return cancelledWait();
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer_.expires_at(deadline);
    // As a tuple, the error of a cancelled wait comes back as a value instead of an exception; it
    // is ignored because the next turn reads the state itself.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Result<bool>> HubWaiter::confirmations(
    std::chrono::steady_clock::time_point deadline) {
  co_return co_await sleep(Until::confirmed, deadline);
}

asio::awaitable<Result<std::optional<HubWake>>> HubWaiter::next(
    std::chrono::steady_clock::time_point deadline) {
  using R = Result<std::optional<HubWake>>;
  auto woken = co_await sleep(Until::woken, deadline);
  if (!woken) co_return R(std::move(woken).error());
  if (!*woken) co_return R(std::optional<HubWake>());
  // Taking all bits at once clears them for the next call. With notified (1) and stopping (4) set,
  // w is 5 and stopping is returned.
  const unsigned w = std::exchange(wakes_, 0u);
  for (auto why : {HubWake::stopping, HubWake::notified, HubWake::resubscribed}) {
    if ((w & bit(why)) != 0) co_return R(std::optional<HubWake>(why));
  }
  co_return R(std::optional<HubWake>());
}

void ChannelWaiters::join(std::shared_ptr<HubWaiter> waiter, bool live) {
  if (live) {
    waiter->confirmed();
  } else {
    unconfirmed.push_back(waiter.get());
  }
  waiters.push_back(std::move(waiter));
}

bool ChannelWaiters::leave(const HubWaiter* waiter) {
  auto w = std::find_if(waiters.begin(), waiters.end(),
                        [waiter](const auto& x) { return x.get() == waiter; });
  if (w != waiters.end()) waiters.erase(w);
  auto u = std::find(unconfirmed.begin(), unconfirmed.end(), waiter);
  if (u != unconfirmed.end()) unconfirmed.erase(u);
  return waiters.empty();
}

void ChannelWaiters::wake(HubWake why) const {
  for (const auto& w : waiters) w->wake(why);
}

void refuseJoin(HubWaiter& waiter) {
  waiter.confirmed();
  waiter.wake(HubWake::stopping);
}

void ChannelWaiters::goneLive() {
  if (missed) {
    for (const auto& w : waiters) {
      if (std::find(unconfirmed.begin(), unconfirmed.end(), w.get()) == unconfirmed.end()) {
        w->wake(HubWake::resubscribed);
      }
    }
    missed = false;
  }
  for (auto* w : unconfirmed) w->confirmed();
  unconfirmed.clear();
}

}  // namespace vevuzezu::server
