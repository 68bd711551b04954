#pragma once
// The life cycle every connection to the store goes through, whatever it carries (the
// pool's pipelined commands, the subscriber hub's channels on one server or on each master
// of a cluster): opening, bounded by the connect time-out and shared by whoever asks while
// it is under way; the generation that names the socket of the moment; the read loop that
// hands each reply to the owner in order; the write loop that sends what was queued, back
// to back; and the one way a socket ends (drop), which forgets what was queued and tells
// the owner once. A dropped link may be opened again; a closed one may not.
//
// No locking of its own: the owner makes every call on its strand, and the events are
// called there. The owner's object is kept alive by the `owner` handle given to open() and
// write() for as long as the socket's coroutines run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/address.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/resp_stream.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class StoreLink {
 public:
  struct Events {
    std::function<void()> opened;                    // a new socket is up
    std::function<void(Reply)> reply;                // the socket's next reply
    std::function<void(const Error&)> lost;          // the socket ended (see drop)
    std::function<void(std::string&)> collect = {};  // adds to the next write, if set
  };

  // `strand` is the owner's; `address` where to connect (see RespStream).
  StoreLink(boost::asio::any_io_executor strand, StoreAddress address,
            std::shared_ptr<const StoreSettings> settings, Events events);
  StoreLink(const StoreLink&) = delete;
  StoreLink& operator=(const StoreLink&) = delete;

  // Opens a socket unless one is up. While an attempt is under way, later callers share
  // its outcome. Fails with the connect error, at the connect time-out, on the awaiting
  // coroutine's cancellation, or when the link is closed.
  boost::asio::awaitable<Status> open(std::shared_ptr<void> owner);

  // Queues `bytes` (whole formatted commands) for the socket: written at once when it is
  // up, else when the next open succeeds. A drop forgets what was not written yet.
  void write(std::string_view bytes, std::shared_ptr<void> owner);
  // Starts a write of what Events::collect adds, when no write is under way.
  void flush(std::shared_ptr<void> owner) { write({}, std::move(owner)); }

  // Ends the socket named by `generation` when it is still the current one: it is closed,
  // what was queued is forgotten, and Events::lost is called with `error`.
  void drop(std::uint64_t generation, const Error& error);
  // Drops the socket with `error` and refuses every later open.
  void close(const Error& error);

  bool up() const noexcept { return stream_ != nullptr; }
  bool closed() const noexcept { return closed_; }
  // Names the current socket; changes whenever a socket comes up or is dropped.
  std::uint64_t generation() const noexcept { return gen_; }
  // Sockets opened so far (the first one is not a reconnection).
  std::uint64_t sockets() const noexcept { return sockets_; }
  const StoreAddress& address() const noexcept { return address_; }

 private:
  boost::asio::awaitable<void> readLoop(std::shared_ptr<RespStream> stream, std::uint64_t gen,
                                        std::shared_ptr<void> owner);
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<RespStream> stream, std::uint64_t gen,
                                         std::shared_ptr<void> owner);
  void startWriting(std::shared_ptr<void> owner);

  boost::asio::any_io_executor strand_;
  StoreAddress address_;
  std::shared_ptr<const StoreSettings> settings_;
  Events events_;

  std::shared_ptr<RespStream> stream_;   // null while down
  std::shared_ptr<RespStream> opening_;  // the attempt under way, if any
  std::uint64_t gen_ = 0;
  std::uint64_t sockets_ = 0;
  std::string writeBuf_;
  bool writing_ = false;
  bool closed_ = false;
  std::uint64_t opens_ = 0;             // finished open attempts
  std::optional<Error> openError_;      // of the last attempt
  boost::asio::steady_timer openDone_;  // never expires; cancelled when an attempt ends
};

}  // namespace vevuzezu::server
