#pragma once
// The answer to "is this server able to work": the store answers its probe (a PING, or a
// look at its memory) within a second, and is not full. Probes may come from several load
// balancers and monitors at once and as often as they like, but the store sees at most
// one probe round a second: a result is kept for a second from the moment its probe went
// out, and probes arriving while one is under way wait for that one instead of sending
// their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vevuzezu/result.hpp"

namespace kestosrv::admin {

class HealthProbe : public std::enable_shared_from_this<HealthProbe> {
 public:
  using Clock = std::chrono::steady_clock;
  // One probe of the store: success when it can work; an error of code ErrorCode::full
  // when it answered but refuses writes for memory; any other error when it did not answer
  // as it should.
  using Ping = std::function<boost::asio::awaitable<vevuzezu::Status>()>;

  enum class Health { ok, full, unavailable };

  // How long a PING may take to count as an answer, and how long its result is kept.
  static constexpr Clock::duration kDeadline = std::chrono::seconds(1);
  static constexpr Clock::duration kKeep = std::chrono::seconds(1);

  // PINGs run as coroutines of their own on `ex`.
  static std::shared_ptr<HealthProbe> create(boost::asio::any_io_executor ex, Ping ping);

  // The outcome of the latest probe: ok when the store answered it within the deadline,
  // full when it answered that it is full, unavailable otherwise. Takes at most the rest of
  // that probe's deadline. Call from a coroutine running on a strand (or a
  // single-threaded executor): the wake-up is posted to the caller's executor.
  boost::asio::awaitable<Health> check();

  // PINGs sent so far.
  std::uint64_t pings() const;
  // Why the latest probe that ended found the store not ok ("no answer within 1s", or the
  // store's error); empty when it was ok or none has ended.
  std::string failure() const;

 private:
  HealthProbe(boost::asio::any_io_executor ex, Ping ping)
      : ex_(std::move(ex)), ping_(std::move(ping)) {}

  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    std::optional<Health> result;  // under mu_
  };

  boost::asio::awaitable<void> pingOnce(Clock::time_point sent);

  boost::asio::any_io_executor ex_;
  Ping ping_;

  mutable std::mutex mu_;  // guards everything below
  struct Sample {
    Health health;
    Clock::time_point sent;
    std::string why;  // when not ok
  };
  std::optional<Sample> last_;
  std::optional<Clock::time_point> inFlight_;  // when the PING under way went out
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::uint64_t pings_ = 0;
};

}  // namespace kestosrv::admin
