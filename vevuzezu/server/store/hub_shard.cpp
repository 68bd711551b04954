#include "vevuzezu/server/store/hub_shard.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/io_strand.hpp"
#include "vevuzezu/server/store/resp_format.hpp"
#include "vevuzezu/server/store/timeout.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// A push of a subscribed connection: ["message", channel, payload], ["subscribe", channel,
// count], ["unsubscribe", channel, count].
std::string_view pushKind(const Reply& r) {
  if (!r.isArray() || r.elements().size() != 3 || !r.elements()[0].isBulk()) return {};
  return r.elements()[0].str();
}

}  // namespace

HubShard::HubShard(asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings)
    : strand_(ioStrand(std::move(ex))),
      settings_(std::move(settings)),
      link_(strand_, settings_->address, settings_,
            StoreLink::Events{
                .opened = [this] { resubscribe(); },
                .reply = [this](Reply r) { onReply(r); },
                .lost = [this](const Error&) { lost(); },
                .collect = [this](std::string& out) { flushTail(out); },
            }),
      down_(strand_, asio::steady_timer::time_point::max()) {}

void HubShard::joined(Channels::iterator it, bool) {
  Channel& ch = it->second;
  if (ch.last != Sent::subscribe && link_.up()) {
    ch.last = Sent::subscribe;
    ch.live = false;
    ++ch.subscribing;
    send(Sent::subscribe, it->first);
  }
  if (!running_) {
    running_ = true;
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
  }
}

void HubShard::emptied(Channels::iterator it) {
  Channel& ch = it->second;
  if (ch.last == Sent::subscribe && link_.up()) {
    ch.last = Sent::unsubscribe;
    ch.live = false;
    ++ch.unsubscribing;
    send(Sent::unsubscribe, it->first);
    return;
  }
  forgetIfIdle(it->first);
}

void HubShard::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->link_.close(Error("store client closed"));
    self->down_.cancel();
    wakeChannels(self->channels_, HubWake::stopping);
  });
}

asio::awaitable<void> HubShard::run() {
  auto retry = std::chrono::milliseconds(kFirstRetry);
  const auto pause = [&]() -> asio::awaitable<void> {
    down_.expires_after(retry);
    co_await down_.async_wait(asio::as_tuple(asio::use_awaitable));
    retry = std::min(retry * 2, std::chrono::milliseconds(kLastRetry));
  };
  while (!closed_) {
    if (auto st = co_await link_.open(shared_from_this()); !st) {
      if (closed_) co_return;
      co_await pause();
      continue;
    }
    const auto connectedAt = std::chrono::steady_clock::now();
    // Up until lost() or close() wakes it.
    down_.expires_at(asio::steady_timer::time_point::max());
    if (link_.up()) co_await down_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    // A store that takes the connection and drops it at once (full, refusing us) is not
    // asked again at once either.
    if (std::chrono::steady_clock::now() - connectedAt < kLastRetry) {
      co_await pause();
    } else {
      retry = kFirstRetry;
    }
  }
}

// A new socket: everything that has waiters is subscribed again; the rest is forgotten.
void HubShard::resubscribe() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& ch = it->second;
    if (ch.waiters.empty()) {
      it = channels_.erase(it);
      continue;
    }
    ch.last = Sent::subscribe;
    ch.subscribing = 1;
    ch.unsubscribing = 0;
    ch.live = false;
    send(Sent::subscribe, it->first);
    ++it;
  }
}

void HubShard::onReply(const Reply& r) {
  if (r.isError()) {
    link_.drop(link_.generation(), Error::wrap("connection to redis dropped", errorOfReply(r)));
    return;
  }
  const auto kind = pushKind(r);
  const auto& e = r.elements();
  if (kind == "message") {
    onMessage(e[1].str());
  } else if (kind == "subscribe") {
    onConfirm(Sent::subscribe, e[1].str());
  } else if (kind == "unsubscribe") {
    onConfirm(Sent::unsubscribe, e[1].str());
  }
}

void HubShard::send(Sent kind, const std::string& channel) {
  if (tailKind_ != kind && !tail_.empty()) {
    std::string out;
    flushTail(out);
    link_.write(out, shared_from_this());
  }
  tailKind_ = kind;
  tail_.push_back(channel);
  link_.flush(shared_from_this());
}

void HubShard::flushTail(std::string& out) {
  if (tail_.empty()) return;
  tail_.insert(tail_.begin(), tailKind_ == Sent::subscribe ? "SUBSCRIBE" : "UNSUBSCRIBE");
  if (auto f = formatCommand(tail_)) out += *f;
  tail_.clear();
  tailKind_ = Sent::none;
}

void HubShard::onConfirm(Sent kind, const std::string& channel) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  Channel& ch = it->second;
  if (kind == Sent::unsubscribe) {
    if (ch.unsubscribing > 0) --ch.unsubscribing;
    forgetIfIdle(channel);
    return;
  }
  if (ch.subscribing > 0) --ch.subscribing;
  if (ch.subscribing > 0 || ch.last != Sent::subscribe || ch.live) return;
  ch.live = true;
  ch.goneLive();
}

void HubShard::onMessage(const std::string& channel) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  it->second.wake(HubWake::notified);
}

void HubShard::lost() {
  tail_.clear();
  tailKind_ = Sent::none;
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& ch = it->second;
    if (ch.waiters.empty()) {
      it = channels_.erase(it);
      continue;
    }
    if (ch.live) ch.missed = true;
    ch.live = false;
    ch.last = Sent::none;
    ch.subscribing = 0;
    ch.unsubscribing = 0;
    ++it;
  }
  down_.cancel();
}

void HubShard::forgetIfIdle(const std::string& channel) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  const Channel& ch = it->second;
  // Erasing while confirmations are owed would restart the counters at zero, and a late
  // confirmation of an old SUBSCRIBE could then pass for that of a new one.
  if (ch.waiters.empty() && ch.subscribing == 0 && ch.unsubscribing == 0 &&
      ch.last != Sent::subscribe) {
    channels_.erase(it);
  }
}

}  // namespace vevuzezu::server
