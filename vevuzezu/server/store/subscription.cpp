#include "vevuzezu/server/store/subscription.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/resp_format.hpp"
#include "vevuzezu/server/store/resp_stream.hpp"
#include "vevuzezu/server/store/timeout.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// A push of a subscribed connection: ["message", channel, payload], ["subscribe", channel,
// count], ... The kind is the first element.
std::string_view pushKind(const Reply& r) {
  // Error replies, integers and empty arrays yield an empty kind, which matches none of the names
  // compared with it.
  if (!r.isArray() || r.elements().empty() || !r.elements()[0].isBulk()) return {};
  return r.elements()[0].str();
}

std::optional<PubSubMessage> asMessage(const Reply& r) {
  if (pushKind(r) != "message" || r.elements().size() != 3) return std::nullopt;
  const auto& e = r.elements();
  return PubSubMessage{e[1].str(), e[2].str()};
}

}  // namespace

// Everything of one subscription; all members are touched on strand_ only.
class SubscriptionState : public std::enable_shared_from_this<SubscriptionState> {
 public:
  SubscriptionState(asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings)
      : strand_(asio::make_strand(std::move(ex))),
        settings_(std::move(settings)),
        spaceFree_(strand_, asio::steady_timer::time_point::max()) {}

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  asio::awaitable<Status> start(std::string subscribe, std::size_t confirmations) {
    const auto& s = *settings_;
    stream_ = std::make_shared<RespStream>(strand_, s.address, settings_);
    auto opened = co_await raceTimeout(stream_->open(), s.options.connectTimeout);
    if (opened.end == RaceEnd::kTimedOut) {
      co_return Error("connecting to redis at " + s.address.text() + " timed out after " +
                      millis(s.options.connectTimeout));
    }
    if (opened.end == RaceEnd::kCancelled) co_return Error("subscribing cancelled");
    if (!*opened.value) co_return std::move(*opened.value);
    if (closed_) co_return Error("subscription closed");

    auto confirmed = co_await raceTimeout(confirm(std::move(subscribe), confirmations),
                                          s.options.commandTimeout);
    if (confirmed.end == RaceEnd::kTimedOut) {
      co_return Error("waiting for the subscription confirmations timed out after " +
                      millis(s.options.commandTimeout));
    }
    if (confirmed.end == RaceEnd::kCancelled) co_return Error("subscribing cancelled");
    if (!*confirmed.value) co_return std::move(*confirmed.value);
    if (closed_) co_return Error("subscription closed");
    asio::co_spawn(
        strand_, [self = shared_from_this(), stream = stream_] { return self->readLoop(stream); },
        asio::detached);
    co_return Status{};
  }

  asio::awaitable<std::optional<Result<std::optional<PubSubMessage>>>> receive(
      std::chrono::steady_clock::duration timeout) {
    using R = Result<std::optional<PubSubMessage>>;
    if (waiter_ != nullptr) co_return R(Error("subscription already has a receiver"));
    // Queued messages go out before a close error: if the connection breaks with three queued,
    // three calls return them and the fourth returns the error.
    if (!queue_.empty()) co_return R(std::optional<PubSubMessage>(pop()));
    if (closed_) co_return R(*closeError_);
    asio::steady_timer wake(strand_, timeout);
    waiter_ = &wake;
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer is local, so the pointer must not outlive the wait. What follows looks at the
    // queue before the timer's result, so a message that arrives just as the time runs out is
    // still delivered.
    waiter_ = nullptr;
    if (!queue_.empty()) co_return R(std::optional<PubSubMessage>(pop()));
    if (closed_) co_return R(*closeError_);
    if (!ec) co_return R(std::optional<PubSubMessage>());
    co_return R(Error("waiting for a subscription message cancelled"));
  }

  // Thread-safe.
  void close() {
    // The captured self lets the caller drop its reference at once. Clearing the queue first makes
    // a waiting receiver see the close, not a leftover message.
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->queue_.clear();
      self->closeWith(Error("subscription closed"));
    });
  }

 private:
  asio::awaitable<Status> confirm(std::string subscribe, std::size_t confirmations) {
    if (auto st = co_await stream_->write(subscribe); !st) co_return st;
    std::size_t got = 0;
    while (got < confirmations) {
      auto r = co_await stream_->readReply();
      if (!r) co_return Error::wrap("subscribing failed", std::move(r).error());
      if (r->isError()) co_return Error::wrap("subscribing failed", Error(r->str()));
      if (pushKind(*r) == "subscribe") {
        ++got;
      } else if (auto m = asMessage(*r)) {
        // Messages on a channel already confirmed can arrive before the next confirmation, as in
        // subscribe a, message a, subscribe b; they are kept for the receiver.
        queue_.push_back(std::move(*m));
      } else {
        co_return Error("subscribing failed: unexpected reply from redis");
      }
    }
    co_return Status{};
  }

  asio::awaitable<void> readLoop(std::shared_ptr<RespStream> stream) {
    // At least 1: with a capacity of 0 the wait for space below would never let a message in.
    const std::size_t capacity = std::max<std::size_t>(1, settings_->options.subscriptionQueue);
    for (;;) {
      auto r = co_await stream->readReply();
      if (closed_) co_return;
      if (!r) {
        closeWith(Error::wrap("subscription connection to redis lost", std::move(r).error()));
        co_return;
      }
      auto m = asMessage(*r);
      if (!m) continue;  // confirmations of repeated channels, pongs
      // While the queue is full the loop stops reading, and TCP holds the sender back. With a
      // capacity of 100, message 101 waits here until pop() makes room or the subscription closes.
      while (queue_.size() >= capacity && !closed_) {
        co_await spaceFree_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (closed_) co_return;
      queue_.push_back(std::move(*m));
      if (waiter_ != nullptr) waiter_->cancel();
    }
  }

  PubSubMessage pop() {
    PubSubMessage m = std::move(queue_.front());
    queue_.pop_front();
    spaceFree_.cancel();
    return m;
  }

  // The first error stays: a close() after a lost connection does not replace the reason.
  // closeError_ is set together with closed_, so receive() may dereference it whenever closed_ is
  // true.
  void closeWith(Error error) {
    if (closed_) return;
    closed_ = true;
    closeError_ = std::move(error);
    if (stream_) stream_->close();
    if (waiter_ != nullptr) waiter_->cancel();
    spaceFree_.cancel();
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const StoreSettings> settings_;
  std::shared_ptr<RespStream> stream_;
  std::deque<PubSubMessage> queue_;
  asio::steady_timer* waiter_ = nullptr;  // the receiver's wake-up timer while it waits
  asio::steady_timer spaceFree_;          // never expires; cancelled when the queue shrinks
  bool closed_ = false;
  std::optional<Error> closeError_;
};

asio::awaitable<Result<Subscription>> Subscription::open(
    asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings,
    std::vector<std::string> channels) {
  if (channels.empty()) co_return Error("subscribing needs at least one channel");
  // Counted before the command name is inserted: two channels give three arguments but two
  // confirmations.
  const std::size_t confirmations = channels.size();
  channels.insert(channels.begin(), "SUBSCRIBE");
  auto formatted = formatCommand(channels);
  if (!formatted) co_return std::move(formatted).error();
  auto state = std::make_shared<SubscriptionState>(std::move(ex), std::move(settings));
  Subscription sub(state);  // closes on every way out below
  auto st = co_await asio::co_spawn(
      state->strand(), state->start(std::move(*formatted), confirmations), asio::use_awaitable);
  if (!st) co_return std::move(st).error();
  co_return std::move(sub);
}

asio::awaitable<Result<std::optional<PubSubMessage>>> Subscription::receive(
    std::chrono::steady_clock::duration timeout) {
  if (!state_) co_return Error("subscription is closed");
  auto state = state_;  // alive while the strand coroutine runs, even if *this is closed
  auto r = co_await asio::co_spawn(state->strand(), state->receive(timeout), asio::use_awaitable);
  // The outer optional is empty only without a result; a time-out is an empty inner one.
  if (!r) co_return Error("subscription receive ended without a result");
  co_return std::move(*r);
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Releasing the pointer alone would leave the old read loop running, since it holds its own
    // reference.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscription::~Subscription() { close(); }

void Subscription::close() {
  if (state_) {
    state_->close();
    state_.reset();
  }
}

}  // namespace vevuzezu::server
