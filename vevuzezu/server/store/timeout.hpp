#pragma once
// Races an operation against a timer. The operation must report failure as a value (no
// exceptions) and must end promptly when cancelled: the race waits for the loser.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace vevuzezu::server {

enum class RaceEnd { completed, timedOut, cancelled };

template <typename T>
struct Raced {
  RaceEnd end = RaceEnd::completed;
  std::optional<T> value;  // set when end == completed
};

// Cancellation of the awaiting coroutine cancels both the operation and the timer; the
// result is then cancelled unless the operation had already finished.
template <typename T>
boost::asio::awaitable<Raced<T>> raceTimeout(boost::asio::awaitable<T> op,
                                             std::chrono::steady_clock::duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto r = co_await (std::move(op) ||
                     timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  Raced<T> out;
  // When the caller's cancellation ended the race, the operation may have finished first
  // with its own failure; report the cancellation, which is what happened.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    out.end = RaceEnd::cancelled;
  } else if (r.index() == 0) {
    out.value.emplace(std::get<0>(std::move(r)));
  } else {
    auto [ec] = std::get<1>(r);
    out.end = ec ? RaceEnd::cancelled : RaceEnd::timedOut;
  }
  co_return out;
}

}  // namespace vevuzezu::server
