#pragma once
// A publish/subscribe subscription on a connection of its own, outside the pool.
//
// A reader coroutine fills a bounded queue (StoreOptions::subscriptionQueue, 100 by
// default) with the messages published on the subscribed channels. When the queue is
// full the reader stops reading the socket until the receiver takes a message: nothing
// is dropped, and the store itself disconnects a subscriber that falls too far behind
// (its client-output-buffer-limit for pubsub), which then shows up here as an error.
//
// Closing (close(), the destructor, or moving another subscription in) closes the socket
// and ends the queue; the store drops the subscription as soon as it sees the socket
// close. Each open subscription costs one socket and one coroutine frame.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

struct PubSubMessage {
  std::string channel;
  std::string payload;
  friend bool operator==(const PubSubMessage&, const PubSubMessage&) = default;
};

class SubscriptionState;

class Subscription {
 public:
  Subscription() = default;  // holds nothing; receive() fails
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  // Connects (bounded by the connect time-out), sends one SUBSCRIBE of all channels in
  // order (repeats kept) and waits for one confirmation per entry, bounded by the
  // command time-out. Cancelling the awaiting coroutine (a terminal cancellation on its
  // slot) ends the wait; the subscription is then closed. Messages published after the
  // store has confirmed are queued.
  static boost::asio::awaitable<Result<Subscription>> open(
      boost::asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings,
      std::vector<std::string> channels);

  // The next message, in the order the store sent them. std::nullopt when `timeout`
  // passes first. Cancelling the awaiting coroutine (terminal cancellation on its slot,
  // emitted from that coroutine's executor, or an awaitable operator like `||`) ends the
  // wait with an error at once: that is how a request whose client went away stops
  // waiting. Errors also when the subscription is closed or its connection is lost
  // (messages queued before the loss are still handed out first). One receiver at a
  // time; call from any thread.
  boost::asio::awaitable<Result<std::optional<PubSubMessage>>> receive(
      std::chrono::steady_clock::duration timeout);

  // Closes the socket and ends the queue; idempotent, thread-safe.
  void close();
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  explicit Subscription(std::shared_ptr<SubscriptionState> state) : state_(std::move(state)) {}
  std::shared_ptr<SubscriptionState> state_;
};

}  // namespace vevuzezu::server
