#pragma once
// What the request's context (its coroutine's cancellation) says about the client:
// - terminal cancellation: the client went away (its connection was reset). A long poll
//   stops waiting and Route returns requestCancelledError(); a pull answers nothing, so
//   what it took waits for the next pull.
// - partial cancellation: the client half-closed (it sends nothing more, but still
//   reads). Only a long poll's wait reacts: it ends and answers with its empty answer.
//   Everything else goes on, and its answer is written.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace vevuzezu::server {

enum class ClientState { present, halfClosed, gone };

// The client's state as the awaiting coroutine's cancellation state has recorded it.
inline boost::asio::awaitable<ClientState> clientState() {
  using boost::asio::cancellation_type;
  const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
  if ((cancelled & cancellation_type::terminal) != cancellation_type::none) {
    co_return ClientState::gone;
  }
  if ((cancelled & cancellation_type::partial) != cancellation_type::none) {
    co_return ClientState::halfClosed;
  }
  co_return ClientState::present;
}

}  // namespace vevuzezu::server
