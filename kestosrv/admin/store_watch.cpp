#include "kestosrv/admin/store_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vevuzezu/coroutine_frames.hpp"

namespace kestosrv::admin {

namespace asio = boost::asio;

StoreWatch::StoreWatch(asio::any_io_executor ex, std::shared_ptr<HealthProbe> probe,
                       const vevuzezu::log::Logger& log)
    : strand_(asio::make_strand(std::move(ex))),
      timer_(strand_),
      probe_(std::move(probe)),
      log_(log) {}

std::shared_ptr<StoreWatch> StoreWatch::start(asio::any_io_executor ex,
                                              std::shared_ptr<HealthProbe> probe,
                                              const vevuzezu::log::Logger& log) {
  auto watch = std::shared_ptr<StoreWatch>(new StoreWatch(std::move(ex), std::move(probe), log));
  asio::co_spawn(watch->strand_, watch->run(), asio::detached);
  return watch;
}

void StoreWatch::stop() {
  if (stopped_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

std::optional<bool> StoreWatch::up() const {
  const int v = up_.load(std::memory_order_relaxed);
  if (v < 0) return std::nullopt;
  return v == 1;
}

asio::awaitable<void> StoreWatch::run() {
  auto self = shared_from_this();
  while (!stopped_.load()) {
    const auto began = std::chrono::steady_clock::now();
    const auto health = co_await probe_->check();
    if (stopped_.load()) break;
    const bool reachable = health != HealthProbe::Health::unavailable;
    up_.store(reachable ? 1 : 0, std::memory_order_relaxed);
    std::string why = reachable ? std::string() : probe_->failure();
    if (why.empty() && !reachable) why = "no answer within 1s";
    if (auto line = outage_.observe(reachable, why, std::chrono::steady_clock::now())) {
      log_.log(line->level, line->message);
    }
    timer_.expires_at(began + kInterval);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kestosrv::admin
