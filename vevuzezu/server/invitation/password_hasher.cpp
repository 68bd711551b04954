#include "vevuzezu/server/invitation/password_hasher.hpp"

#include <thread>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/invitation/invitation_password.hpp"
#include "vevuzezu/usable_cores.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

std::size_t PasswordHasher::threadsFor(std::size_t requested, unsigned cores) {
  if (requested > 0) return requested;
  // One core stays with the serving threads.
  return cores > 1 ? cores - 1 : 1;
}

PasswordHasher::PasswordHasher(Options options)
    : threads_(threadsFor(options.threads, vevuzezu::usableCores())),
      queue_(options.queue),
      pool_(threads_) {}

PasswordHasher::~PasswordHasher() { pool_.join(); }

std::optional<PasswordHasher::Reservation> PasswordHasher::reserve() {
  std::size_t n = inFlight_.load();
  do {
    if (n >= capacity()) {
      refused_.fetch_add(1);
      return std::nullopt;
    }
  } while (!inFlight_.compare_exchange_weak(n, n + 1));
  return Reservation(this);
}

namespace {

asio::awaitable<Result<std::string>> refusedHash() { co_return PasswordHasher::busyError(); }

}  // namespace

// protect and check are plain functions returning the operation, not coroutines: with
// GCC 12, a lambda init-capture moving from a coroutine's parameter was seen (under ASan)
// to keep a short string pointing into the coroutine's frame.
asio::awaitable<Result<std::string>> PasswordHasher::protect(std::string password) {
  auto place = reserve();
  if (!place) return refusedHash();
  return run<std::string>(std::move(*place),
                          [password = std::move(password)] { return protectPassword(password); });
}

asio::awaitable<Result<bool>> PasswordHasher::check(Reservation place, std::string protectedForm,
                                                    std::string password) {
  return run<bool>(
      std::move(place),
      [protectedForm = std::move(protectedForm), password = std::move(password)]() -> Result<bool> {
        return checkPassword(protectedForm, password);
      });
}

}  // namespace vevuzezu::server
