#include "vevuzezu/server/store/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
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

struct LoadGuard {
  explicit LoadGuard(std::atomic<std::size_t>& l) : load(l) { load.fetch_add(1); }
  ~LoadGuard() { load.fetch_sub(1); }
  std::atomic<std::size_t>& load;
};

}  // namespace

Connection::Connection(asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings)
    : strand_(ioStrand(std::move(ex))),
      settings_(std::move(settings)),
      openDone_(strand_, asio::steady_timer::time_point::max()) {}

asio::awaitable<Result<Reply>> Connection::command(std::string formatted) {
  auto t = co_await commandTracked(std::move(formatted));
  co_return std::move(t.result);
}

asio::awaitable<Connection::Tracked> Connection::commandTracked(std::string formatted,
                                                                std::size_t commands) {
  auto self = shared_from_this();  // the strand coroutine below uses *this
  LoadGuard guard(load_);
  auto r = co_await asio::co_spawn(
      strand_, run(std::move(formatted), std::max<std::size_t>(commands, 1)), asio::use_awaitable);
  if (!r) co_return Tracked{Error("redis command ended without a result"), Reached::sent};
  co_return std::move(*r);
}

asio::awaitable<std::optional<Connection::Tracked>> Connection::run(std::string formatted,
                                                                    std::size_t commands) {
  if (auto st = co_await ensureOpen(); !st) {
    co_return Tracked{Result<Reply>(std::move(st).error()), Reached::notSent};
  }
  const auto timeout = settings_->options.commandTimeout;
  auto p = std::make_shared<Pending>(strand_);
  p->before = commands - 1;
  p->done.expires_after(timeout);
  pending_.push_back(p);
  writeBuf_ += formatted;
  const auto gen = gen_;
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(
        strand_, [self = shared_from_this(), s = stream_, gen] { return self->writeLoop(s, gen); },
        asio::detached);
  }
  auto [ec] = co_await p->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (p->result) {
    co_return Tracked{std::move(*p->result), p->replied ? Reached::replied : Reached::sent};
  }
  if (!ec) {
    // Replies come in order, so everything queued behind this command is stuck as well,
    // and a late reply would be taken for the next command's: start over on a new socket.
    Error e("redis command timed out after " + millis(timeout));
    fail(gen, Error::wrap("connection to redis dropped", e));
    co_return Tracked{Result<Reply>(std::move(e)), Reached::sent};
  }
  // The caller went away; the reply is matched and dropped when it arrives.
  co_return Tracked{Result<Reply>(Error("redis command cancelled")), Reached::sent};
}

asio::awaitable<Status> Connection::ensureOpen() {
  for (;;) {
    if (closed_) co_return Error("store client closed");
    if (stream_) co_return Status{};
    if (opening_) {
      // Another command is connecting: share its outcome rather than racing it.
      const auto seen = opens_;
      co_await openDone_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (opens_ == seen) co_return Error("redis command cancelled");
      if (openError_) co_return *openError_;
      continue;
    }
    opening_ = true;
    const auto& s = *settings_;
    auto stream = std::make_shared<RespStream>(strand_, s.address, settings_);
    auto raced = co_await raceTimeout(stream->open(), s.options.connectTimeout);
    Status st;
    switch (raced.end) {
      case RaceEnd::kCompleted:
        st = std::move(*raced.value);
        break;
      case RaceEnd::kTimedOut:
        st = Error("connecting to redis at " + s.address.text() + " timed out after " +
                   millis(s.options.connectTimeout));
        break;
      case RaceEnd::kCancelled:
        st = Error("connecting to redis cancelled");
        break;
    }
    if (st && closed_) st = Error("store client closed");
    opening_ = false;
    ++opens_;
    openDone_.cancel();
    if (!st) {
      stream->close();
      openError_ = st.error();
      co_return st;
    }
    openError_.reset();
    // gen_ is 0 until the first socket: any later one replaces a socket that broke.
    if (gen_ != 0) metrics::storeMetrics.reconnections.add();
    stream_ = stream;
    ++gen_;
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), stream, gen = gen_] { return self->readLoop(stream, gen); },
        asio::detached);
    co_return Status{};
  }
}

asio::awaitable<void> Connection::readLoop(std::shared_ptr<RespStream> stream, std::uint64_t gen) {
  for (;;) {
    auto r = co_await stream->readReply();
    if (gen != gen_) co_return;
    if (!r) {
      fail(gen, Error::wrap("connection to redis lost", std::move(r).error()));
      co_return;
    }
    if (pending_.empty()) {
      fail(gen, Error("connection to redis dropped: reply without a command"));
      co_return;
    }
    auto& front = pending_.front();
    if (front->before > 0) {
      --front->before;
      if (r->isError() && !front->earlier) front->earlier.emplace(r->str());
      continue;
    }
    auto p = std::move(front);
    pending_.pop_front();
    if (p->earlier) {
      p->result.emplace(std::move(*p->earlier));
    } else if (r->isError()) {
      p->result.emplace(Error(r->str()));
    } else {
      p->result.emplace(std::move(*r));
    }
    p->replied = true;
    p->done.cancel();
  }
}

asio::awaitable<void> Connection::writeLoop(std::shared_ptr<RespStream> stream, std::uint64_t gen) {
  while (gen == gen_ && !writeBuf_.empty()) {
    std::string out;
    out.swap(writeBuf_);  // commands queued meanwhile go out in the next write
    auto st = co_await stream->write(out);
    if (gen != gen_) co_return;
    if (!st) {
      fail(gen, Error::wrap("connection to redis lost", std::move(st).error()));
      co_return;
    }
  }
  if (gen == gen_) writing_ = false;
}

void Connection::fail(std::uint64_t gen, const Error& error) {
  if (gen != gen_ || !stream_) return;
  stream_->close();
  stream_.reset();
  ++gen_;
  writing_ = false;
  writeBuf_.clear();
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& p : waiting) {
    if (!p->result) p->result.emplace(error);
    p->done.cancel();
  }
}

void Connection::close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    self->fail(self->gen_, Error("store client closed"));
  });
}

}  // namespace vevuzezu::server
