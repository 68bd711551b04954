#include "vevuzezu/server/store/store_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/timeout.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

StoreLink::StoreLink(asio::any_io_executor strand, StoreAddress address,
                     std::shared_ptr<const StoreSettings> settings, Events events)
    : strand_(std::move(strand)),
      address_(std::move(address)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      openDone_(strand_, asio::steady_timer::time_point::max()) {}

asio::awaitable<Status> StoreLink::open(std::shared_ptr<void> owner) {
  for (;;) {
    if (closed_) co_return Error("store client closed");
    if (stream_) co_return Status{};
    if (opening_) {
      // Another caller is connecting: share its outcome rather than racing it.
      const auto seen = opens_;
      co_await openDone_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (opens_ == seen) co_return Error("redis command cancelled");
      if (openError_) co_return *openError_;
      continue;
    }
    const auto timeout = settings_->options.connectTimeout;
    auto stream = std::make_shared<RespStream>(strand_, address_, settings_);
    opening_ = stream;
    auto raced = co_await raceTimeout(stream->open(), timeout);
    Status st;
    switch (raced.end) {
      case RaceEnd::completed:
        st = std::move(*raced.value);
        break;
      case RaceEnd::timedOut:
        st = Error("connecting to redis at " + address_.text() + " timed out after " +
                   std::to_string(timeout.count()) + " ms");
        break;
      case RaceEnd::cancelled:
        st = Error("connecting to redis cancelled");
        break;
    }
    if (st && closed_) st = Error("store client closed");
    opening_.reset();
    ++opens_;
    openDone_.cancel();
    if (!st) {
      stream->close();
      openError_ = st.error();
      co_return st;
    }
    openError_.reset();
    stream_ = stream;
    ++gen_;
    ++sockets_;
    asio::co_spawn(
        strand_, [this, stream, gen = gen_, owner] { return readLoop(stream, gen, owner); },
        asio::detached);
    if (events_.opened) events_.opened();
    if (stream_ == stream) startWriting(std::move(owner));
    co_return Status{};
  }
}

void StoreLink::write(std::string_view bytes, std::shared_ptr<void> owner) {
  // With nothing queued before them, the bytes go out at once, most often whole: no
  // writing coroutine, no completion to schedule, and one wake-up of a serving thread
  // fewer per command. What the socket does not take now, and every failure, goes the
  // usual way below.
  if (!writing_ && writeBuf_.empty() && stream_ && !events_.collect) {
    bytes.remove_prefix(stream_->writeNow(bytes));
    if (bytes.empty()) return;
  }
  writeBuf_ += bytes;
  startWriting(std::move(owner));
}

void StoreLink::startWriting(std::shared_ptr<void> owner) {
  if (writing_ || !stream_) return;
  writing_ = true;
  asio::co_spawn(
      strand_,
      [this, stream = stream_, gen = gen_, owner = std::move(owner)] {
        return writeLoop(stream, gen, owner);
      },
      asio::detached);
}

asio::awaitable<void> StoreLink::readLoop(std::shared_ptr<RespStream> stream, std::uint64_t gen,
                                          std::shared_ptr<void> owner) {
  // `owner` is held, not used: it keeps the link's owner alive while the socket is read.
  (void)owner;
  for (;;) {
    auto r = co_await stream->readReply();
    if (gen != gen_) co_return;
    if (!r) {
      drop(gen, Error::wrap("connection to redis lost", std::move(r).error()));
      co_return;
    }
    events_.reply(std::move(*r));
  }
}

asio::awaitable<void> StoreLink::writeLoop(std::shared_ptr<RespStream> stream, std::uint64_t gen,
                                           std::shared_ptr<void> owner) {
  (void)owner;  // held while the socket is written, as in readLoop
  while (gen == gen_) {
    if (events_.collect) events_.collect(writeBuf_);
    if (writeBuf_.empty()) break;
    std::string out;
    out.swap(writeBuf_);  // what is queued meanwhile goes out in the next write
    auto st = co_await stream->write(out);
    if (gen != gen_) co_return;
    if (!st) {
      drop(gen, Error::wrap("connection to redis lost", std::move(st).error()));
      co_return;
    }
  }
  if (gen == gen_) writing_ = false;
}

void StoreLink::drop(std::uint64_t generation, const Error& error) {
  if (generation != gen_ || !stream_) return;
  stream_->close();
  stream_.reset();
  ++gen_;
  writing_ = false;
  writeBuf_.clear();
  events_.lost(error);
}

void StoreLink::close(const Error& error) {
  closed_ = true;
  if (opening_) opening_->close();  // the attempt ends at once, and fails
  if (stream_) {
    drop(gen_, error);
  } else {
    writeBuf_.clear();
  }
}

}  // namespace vevuzezu::server
