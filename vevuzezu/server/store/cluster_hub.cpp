#include "vevuzezu/server/store/cluster_hub.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/cluster_nodes.hpp"
#include "vevuzezu/server/store/io_strand.hpp"
#include "vevuzezu/server/store/key_slot.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/resp_format.hpp"
#include "vevuzezu/server/store/timeout.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// A push of a subscribed connection: ["smessage", channel, payload], ["ssubscribe",
// channel, count], ["sunsubscribe", channel, count], ["pong", text].
std::string_view pushKind(const Reply& r) {
  // Both elements are checked, so after a non-empty kind the caller may read the second one as
  // text.
  if (!r.isArray() || r.elements().size() < 2 || !r.elements()[0].isBulk() ||
      !r.elements()[1].isBulk()) {
    return {};
  }
  return r.elements()[0].str();
}

// Takes only a whole decimal number: "17" gives 17, while "" and "17x" give nothing and onReply()
// ignores them.
std::optional<std::uint64_t> tagOf(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

ClusterHub::ClusterHub(asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings,
                       std::shared_ptr<ClusterNodes> nodes)
    : strand_(ioStrand(std::move(ex))),
      settings_(std::move(settings)),
      nodes_(std::move(nodes)),
      pause_(strand_, asio::steady_timer::time_point::max()) {}

void ClusterHub::joined(Channels::iterator it, bool fresh) {
  // Otherwise it is under way: what comes next looks at its waiters.
  if (!fresh) return;
  it->second.slot = keySlot(it->first);
  place(it->first, it->second);
}

void ClusterHub::emptied(Channels::iterator it) {
  Channel& ch = it->second;
  if (ch.state == State::pending) {
    channels_.erase(it);
  } else if (ch.state == State::live) {
    ch.state = State::unsubscribing;
    send(ch.link, Op::unsubscribe, it->first);
  }
  // subscribing, unsubscribing: finished() sees that nobody waits any more.
}

void ClusterHub::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->pause_.cancel();
    auto links = self->links_;
    for (auto& [address, link] : links) self->closeLink(link);
    wakeChannels(self->channels_, HubWake::stopping);
  });
}

// Subscribes the channel on the master of its slot, or leaves it waiting for one when the
// map does not know it.
void ClusterHub::place(const std::string& name, Channel& ch) {
  auto owner = nodes_->ownerOf(ch.slot);
  if (!owner) {
    toPending(name, ch);
    return;
  }
  auto& link = links_[owner->text()];
  if (!link) {
    link = std::make_shared<Link>();
    link->address = std::move(*owner);
    Link* l = link.get();
    link->conn.emplace(strand_, link->address, settings_,
                       StoreLink::Events{
                           .opened = [] {},
                           .reply = [this, l](Reply r) { onReply(l->shared_from_this(), r); },
                           .lost = [this, l](const Error&) { linkLost(l->shared_from_this()); },
                       });
    asio::co_spawn(
        strand_, [self = shared_from_this(), link] { return self->openLink(link); },
        asio::detached);
  }
  ch.link = link;
  ++link->channels;
  ch.state = State::subscribing;
  ch.dropped = false;
  send(link, Op::subscribe, name);
}

std::shared_ptr<void> ClusterHub::keep(const LinkPtr& link) {
  return std::make_shared<std::pair<std::shared_ptr<ClusterHub>, LinkPtr>>(shared_from_this(),
                                                                           link);
}

void ClusterHub::send(const LinkPtr& link, Op op, const std::string& name) {
  const auto tag = ++lastTag_;
  std::vector<std::string> command{op == Op::subscribe ? "SSUBSCRIBE" : "SUNSUBSCRIBE", name};
  std::vector<std::string> ping{"PING", std::to_string(tag)};
  auto c = formatCommand(command);
  auto p = formatCommand(ping);
  if (!c || !p) return;  // only an empty list fails
  link->sent.push_back(Sent{tag, op, name, std::nullopt});
  // Written once the connection is open.
  link->conn->write(*c + *p, keep(link));
}

asio::awaitable<void> ClusterHub::openLink(LinkPtr link) {
  auto st = co_await link->conn->open(keep(link));
  if (link->dead) co_return;
  if (!st) linkLost(link);
}

void ClusterHub::onReply(const LinkPtr& link, const Reply& r) {
  if (r.isError()) {
    // Replies come in order and every earlier command is closed already: this answers
    // the oldest open one, whose PING's answer follows.
    if (!link->sent.empty()) {
      link->sent.front().error = r;
    }
    return;
  }
  if (r.isBulk()) {
    // A PING's answer on a connection that holds no subscription at that moment.
    if (auto tag = tagOf(r.str())) finish(link, *tag);
    return;
  }
  const auto kind = pushKind(r);
  const auto& e = r.elements();
  if (kind == "pong") {
    if (auto tag = tagOf(e[1].str())) finish(link, *tag);
    return;
  }
  if (kind != "smessage" && kind != "sunsubscribe") return;  // "ssubscribe": see finished()
  auto it = channels_.find(e[1].str());
  if (it == channels_.end() || it->second.link != link) return;
  Channel& ch = it->second;
  if (kind == "smessage") {
    ch.wake(HubWake::notified);
    return;
  }
  // Not asked for: the master gave the slot away and dropped its subscribers.
  if (ch.state == State::live) {
    ch.missed = true;
    toPending(it->first, ch);
  } else if (ch.state == State::subscribing) {
    ch.dropped = true;
  }
}

void ClusterHub::finish(const LinkPtr& link, std::uint64_t tag) {
  // Settles everything up to the tag: with 4, 5 and 6 open, an answer to 5 settles 4 and 5. The
  // entry is taken out first, because finished() may add to the list or, by closing the link,
  // clear it.
  while (!link->dead && !link->sent.empty() && link->sent.front().tag <= tag) {
    Sent s = std::move(link->sent.front());
    link->sent.pop_front();
    finished(link, std::move(s));
  }
}

void ClusterHub::finished(const LinkPtr& link, Sent s) {
  auto it = channels_.find(s.channel);
  if (it == channels_.end() || it->second.link != link) return;
  const std::string name = it->first;
  Channel& ch = it->second;
  if (s.op == Op::unsubscribe) {
    leaveLink(ch);
    if (ch.waiters.empty()) {
      channels_.erase(it);
    } else {
      place(name, ch);  // someone came while it was leaving
    }
    return;
  }
  if (s.error || ch.dropped) {
    if (s.error) (void)nodes_->redirected(*s.error);
    toPending(name, ch);
    return;
  }
  backoff_ = kFirstRetry;
  if (ch.waiters.empty()) {
    ch.state = State::unsubscribing;
    send(link, Op::unsubscribe, name);
    return;
  }
  goLive(ch);
}

void ClusterHub::goLive(Channel& ch) {
  ch.state = State::live;
  ch.goneLive();
}

void ClusterHub::leaveLink(Channel& ch) {
  if (!ch.link) return;
  // Moved to a local, which keeps the link alive while it is closed.
  auto link = std::move(ch.link);
  ch.link.reset();
  if (link->channels > 0) --link->channels;
  if (link->channels == 0) closeLink(link);  // nothing of it is open any more
}

// `ch` is gone afterwards when nobody waits on it.
void ClusterHub::toPending(std::string name, Channel& ch) {
  leaveLink(ch);
  if (ch.waiters.empty()) {
    channels_.erase(name);
    return;
  }
  ch.state = State::pending;
  ch.dropped = false;
  pending_.push_back(std::move(name));
  startResettle();
}

void ClusterHub::closeLink(const LinkPtr& link) {
  if (link->dead) return;
  link->dead = true;
  link->sent.clear();
  link->conn->close(Error("connection to redis closed"));
  auto it = links_.find(link->address.text());
  if (it != links_.end() && it->second == link) links_.erase(it);
}

void ClusterHub::linkLost(const LinkPtr& link) {
  if (link->dead) return;
  closeLink(link);
  // Done in place rather than with toPending(), whose erase by name could invalidate this
  // iterator.
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& ch = it->second;
    if (ch.link != link) {
      ++it;
      continue;
    }
    ch.link.reset();
    if (ch.state == State::live) ch.missed = true;
    if (ch.waiters.empty()) {
      it = channels_.erase(it);
      continue;
    }
    ch.state = State::pending;
    ch.dropped = false;
    pending_.push_back(it->first);
    ++it;
  }
  startResettle();
}

void ClusterHub::startResettle() {
  // At most one resettle() runs. A channel that fails during a round only joins pending_, and the
  // running loop finds it there.
  if (resettling_ || closed_ || pending_.empty()) return;
  resettling_ = true;
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->resettle(); }, asio::detached);
}

// Rounds of: read the slot map again, subscribe every waiting channel on the master it
// names. A channel that bounces (MOVED, a node down) comes back here; the pause between
// rounds grows until a subscription succeeds.
asio::awaitable<void> ClusterHub::resettle() {
  while (!closed_ && !pending_.empty()) {
    if (Clock::now() < nextRound_) {
      pause_.expires_at(nextRound_);
      (void)co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Goes back to the loop's condition, as the hub may have closed or the last pending channel
      // gone meanwhile.
      continue;
    }
    (void)co_await nodes_->refresh();  // a failure leaves the map as it was
    if (closed_) break;
    // Kept in the hub, so a resettle() started later still respects the pause. From a backoff b
    // the pauses run b, 2b, 4b, up to kLastRetry.
    nextRound_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(kLastRetry));
    // The list is emptied first: place() may push a failing channel to pending_ again, which would
    // break a loop over it.
    auto names = std::exchange(pending_, {});
    for (const auto& name : names) {
      auto it = channels_.find(name);
      // A name can be listed twice if its channel was removed and added again; once placed, the
      // second entry is skipped.
      if (it == channels_.end() || it->second.state != State::pending) continue;
      place(it->first, it->second);
    }
  }
  resettling_ = false;
}

}  // namespace vevuzezu::server
