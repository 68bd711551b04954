#include "kestosrv/admin/health_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vevuzezu/coroutine_frames.hpp"

namespace kestosrv::admin {

namespace asio = boost::asio;

std::shared_ptr<HealthProbe> HealthProbe::create(asio::any_io_executor ex, Ping ping) {
  return std::shared_ptr<HealthProbe>(new HealthProbe(std::move(ex), std::move(ping)));
}

std::uint64_t HealthProbe::pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

std::string HealthProbe::failure() const {
  std::lock_guard lock(mu_);
  return last_ ? last_->why : std::string();
}

asio::awaitable<HealthProbe::Health> HealthProbe::check() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (last_ && now - last_->sent < kKeep) co_return last_->health;
    if (!inFlight_) {
      inFlight_ = now;
      ++pings_;
      asio::co_spawn(ex_, pingOnce(now), asio::detached);
    }
    // A PING past its deadline is a failed one, whenever its answer comes; the next one
    // goes out once it has ended.
    if (now >= *inFlight_ + kDeadline) co_return Health::unavailable;
    waiter->timer.expires_at(*inFlight_ + kDeadline);
    waiters_.push_back(waiter);
  }
  // pingOnce posts the cancellation to this coroutine's executor, so it cannot run before
  // the wait below has begun.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  co_return waiter->result.value_or(Health::unavailable);
}

asio::awaitable<void> HealthProbe::pingOnce(Clock::time_point sent) {
  auto self = shared_from_this();
  const auto answered = co_await ping_();
  std::lock_guard lock(mu_);
  Health health = Health::ok;
  std::string why;
  if (Clock::now() - sent > kDeadline) {
    health = Health::unavailable;
    why = "no answer within 1s";
  } else if (!answered) {
    health =
        answered.error().code() == vevuzezu::ErrorCode::full ? Health::full : Health::unavailable;
    why = answered.error().what();
  }
  last_ = Sample{health, sent, std::move(why)};
  inFlight_.reset();
  for (auto& w : waiters_) {
    w->result = health;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  waiters_.clear();
}

}  // namespace kestosrv::admin
