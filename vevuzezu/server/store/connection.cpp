#include "vevuzezu/server/store/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/metrics/store_metrics.hpp"
#include "vevuzezu/server/store/io_strand.hpp"
#include "vevuzezu/server/store/timeout.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// Counts a command as load for as long as the coroutine frame holding the guard lives, so failed
// and cancelled commands are subtracted as well.
struct LoadGuard {
  explicit LoadGuard(std::atomic<std::size_t>& l) : load(l) { load.fetch_add(1); }
  ~LoadGuard() { load.fetch_sub(1); }
  std::atomic<std::size_t>& load;
};

}  // namespace

Connection::Connection(asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings)
    : strand_(ioStrand(std::move(ex))),
      settings_(std::move(settings)),
      link_(strand_, settings_->address, settings_,
            StoreLink::Events{
                .opened =
                    [this] {
                      // The first socket is not a reconnection; every later one replaces
                      // a socket that broke.
                      if (link_.sockets() > 1) metrics::storeMetrics.reconnections.add();
                    },
                .reply = [this](Reply r) { onReply(std::move(r)); },
                .lost = [this](const Error& e) { onLost(e); },
            }) {}

asio::awaitable<Result<Reply>> Connection::command(std::string formatted) {
  auto t = co_await commandTracked(std::move(formatted));
  co_return std::move(t.result);
}

asio::awaitable<Connection::Tracked> Connection::commandTracked(std::string formatted,
                                                                std::size_t commands) {
  co_return co_await send(std::move(formatted), commands, false);
}

asio::awaitable<Result<std::vector<Reply>>> Connection::pipeline(std::string formatted,
                                                                 std::size_t commands) {
  auto t = co_await send(std::move(formatted), commands, true);
  if (!t.result) co_return std::move(t.result).error();
  co_return std::move(t.replies);
}

asio::awaitable<Connection::Tracked> Connection::send(std::string formatted, std::size_t commands,
                                                      bool keepAll) {
  auto self = shared_from_this();  // the strand coroutine below uses *this
  LoadGuard guard(load_);
  // The caller's cancellation does not reach into the strand: once written, a command's
  // reply comes (or its time-out passes) whatever the caller does meanwhile, and Boost
  // 1.81's co_spawn could deliver a cancellation to the strand coroutine after it ended
  // and freed its signal (a use after free seen under a cluster failover).
  auto r = co_await asio::co_spawn(
      strand_, run(std::move(formatted), std::max<std::size_t>(commands, 1), keepAll),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!r) {
    co_return Tracked{
        Error("redis command ended without a result"), Reached::sent, std::nullopt, {}};
  }
  co_return std::move(*r);
}

asio::awaitable<std::optional<Connection::Tracked>> Connection::run(std::string formatted,
                                                                    std::size_t commands,
                                                                    bool keepAll) {
  auto self = shared_from_this();
  if (auto st = co_await link_.open(self); !st) {
    co_return Tracked{Result<Reply>(std::move(st).error()), Reached::notSent, std::nullopt, {}};
  }
  const auto timeout = settings_->options.commandTimeout;
  auto p = std::make_shared<Pending>(strand_);
  p->before = commands - 1;
  p->keepAll = keepAll;
  if (keepAll) p->all.reserve(commands);
  p->done.expires_after(timeout);
  pending_.push_back(p);
  const auto gen = link_.generation();
  link_.write(formatted, self);
  auto [ec] = co_await p->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (p->result) {
    co_return Tracked{std::move(*p->result), p->replied ? Reached::replied : Reached::sent,
                      std::move(p->errorReply), std::move(p->all)};
  }
  if (!ec) {
    // Replies come in order, so everything queued behind this command is stuck as well,
    // and a late reply would be taken for the next command's: start over on a new socket.
    Error e("redis command timed out after " + millis(timeout));
    link_.drop(gen, Error::wrap("connection to redis dropped", e));
    co_return Tracked{Result<Reply>(std::move(e)), Reached::sent, std::nullopt, {}};
  }
  // The caller went away; the reply is matched and dropped when it arrives.
  co_return Tracked{
      Result<Reply>(Error("redis command cancelled")), Reached::sent, std::nullopt, {}};
}

void Connection::onReply(Reply r) {
  if (pending_.empty()) {
    link_.drop(link_.generation(), Error("connection to redis dropped: reply without a command"));
    return;
  }
  auto& front = pending_.front();
  if (front->keepAll) {
    front->all.push_back(std::move(r));
    if (front->before > 0) {
      --front->before;
      return;
    }
    auto p = std::move(front);
    pending_.pop_front();
    p->result.emplace(Reply());
    p->replied = true;
    p->done.cancel();
    return;
  }
  if (front->before > 0) {
    --front->before;
    if (r.isError() && !front->earlier) front->earlier.emplace(std::move(r));
    return;
  }
  auto p = std::move(front);
  pending_.pop_front();
  if (!p->earlier && r.isError()) p->earlier.emplace(std::move(r));
  if (p->earlier) {
    p->result.emplace(errorOfReply(*p->earlier));
    p->errorReply = std::move(p->earlier);
  } else {
    p->result.emplace(std::move(r));
  }
  p->replied = true;
  p->done.cancel();
}

void Connection::onLost(const Error& error) {
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& p : waiting) {
    if (!p->result) p->result.emplace(error);
    p->done.cancel();
  }
}

void Connection::close() {
  asio::dispatch(strand_,
                 [self = shared_from_this()] { self->link_.close(Error("store client closed")); });
}

}  // namespace vevuzezu::server
