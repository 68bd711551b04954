#pragma once
// Invitation passwords are hashed and checked here, never on a serving thread. One
// Argon2id hash costs 64 MiB and 100-200 ms of a core (invitation_password.hpp); run
// inline, a handful of password invitations would hold every serving thread and stall
// every other request. So the work goes to a small pool of its own:
//
// - at most `threads` hashes run at once (by default one fewer than the cores the
//   process may run on, at least one: usable_cores.hpp), which also bounds the memory
//   they take to threads x 64 MiB;
// - at most `queue` more wait for a thread. A request that finds the pool and its queue
//   full is not made to wait: it fails at once with ErrorCode::busy, having changed
//   nothing, and its client is told to come back later;
// - the request's coroutine co_awaits the result and resumes on its own executor, so
//   its serving thread goes on with other connections meanwhile.
//
// Nothing here touches the store: callers hash before they write and check after they
// read.

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

inline constexpr std::string_view kHashingBusy = "password hashing is busy, try again later";

struct PasswordHasherOptions {
  // Hashing threads; 0: one fewer than the cores the process may run on, at least 1.
  std::size_t threads = 0;
  // Hashes that may wait for a free thread beyond those running.
  std::size_t queue = 4;
};

class PasswordHasher {
 public:
  using Options = PasswordHasherOptions;

  // A place in the pool, taken before the work that leads to a hash begins, so that a
  // full pool is known before anything is changed. Given back when the job it was used
  // for has finished, or when it is dropped unused.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class PasswordHasher;
    explicit Reservation(PasswordHasher* owner) : owner_(owner) {}
    PasswordHasher* owner_;
  };

  explicit PasswordHasher(Options options = {});
  // Waits for the hashes in progress; they are short.
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // A place, or std::nullopt when the pool and its queue are full.
  std::optional<Reservation> reserve();
  // The error a request gets when reserve() found no place.
  static Error busyError() { return Error(ErrorCode::busy, std::string(kHashingBusy)); }

  // The protected form of `password` (protectPassword), or ErrorCode::busy.
  boost::asio::awaitable<Result<std::string>> protect(std::string password);
  // Whether `password` matches `protectedForm` (checkPassword), in a place taken before.
  boost::asio::awaitable<Result<bool>> check(Reservation place, std::string protectedForm,
                                             std::string password);

  // Any job in a place taken before: `job` runs on a hashing thread and its result is
  // returned to the awaiting coroutine on the coroutine's own executor. A job must not
  // throw.
  template <typename T>
  boost::asio::awaitable<Result<T>> run(Reservation place, std::function<Result<T>()> job);

  std::size_t threads() const noexcept { return threads_; }
  std::size_t capacity() const noexcept { return threads_ + queue_; }
  // Places taken and not yet given back: jobs running, waiting or about to be handed in.
  std::size_t inFlight() const noexcept { return inFlight_.load(); }
  // Requests refused because the pool was full, since start; an operator's figure.
  std::uint64_t refused() const noexcept { return refused_.load(); }
  // Places taken whose job is not running on a thread: hashes waiting for one (and, for
  // a moment, those about to be handed in). An operator's figure: near the queue's
  // length, requests are about to be refused.
  std::size_t waiting() const noexcept {
    const std::size_t taken = inFlight_.load();
    const std::size_t running = running_.load();
    return taken > running ? taken - running : 0;
  }

  // The thread count for `requested` threads on a machine with `cores` cores (0: unknown).
  static std::size_t threadsFor(std::size_t requested, unsigned cores);

 private:
  void release() noexcept { inFlight_.fetch_sub(1); }

  std::size_t threads_;
  std::size_t queue_;
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<std::size_t> running_{0};
  std::atomic<std::uint64_t> refused_{0};
  boost::asio::thread_pool pool_;
};

template <typename T>
boost::asio::awaitable<Result<T>> PasswordHasher::run(Reservation place,
                                                      std::function<Result<T>()> job) {
  namespace asio = boost::asio;
  // Not a coroutine itself: the job and the place move straight into the operation, and
  // the awaiting coroutine is resumed through its own executor when the job is done. The
  // place is given back on the hashing thread as soon as the job has run. No
  // cancellation reaches the job: a hash cannot be cut short.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<T>)>(
      [this](auto handler, Reservation held, std::function<Result<T>()> work) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool_, [this, handler = std::move(handler), guard = std::move(guard),
                           held = std::move(held), work = std::move(work)]() mutable {
          running_.fetch_add(1);
          Result<T> out = work();
          { const Reservation done(std::move(held)); }
          running_.fetch_sub(1);
          auto ex = guard.get_executor();
          asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
          guard.reset();
        });
      },
      asio::use_awaitable, std::move(place), std::move(job));
}

}  // namespace vevuzezu::server
