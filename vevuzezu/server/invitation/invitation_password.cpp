#include "vevuzezu/server/invitation/invitation_password.hpp"

#include <sodium.h>

#include <atomic>

namespace vevuzezu::server {

namespace {

std::atomic<std::uint64_t> comparisons{0};

bool sodiumReady() {
  // sodium_init is thread-safe and idempotent; the static runs it once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> protectPassword(std::string_view password) {
  if (!sodiumReady()) return Error("libsodium could not be initialised");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    // The only failure is memory that could not be had.
    return Error("failed to hash invitation password: out of memory");
  }
  return std::string(out);
}

bool checkPassword(std::string_view protectedForm, std::string_view password) {
  if (!sodiumReady()) return false;
  // The stored text must be NUL-terminated for libsodium, and a NUL inside it would cut
  // it short: such a value was not written by protectPassword.
  if (protectedForm.size() >= crypto_pwhash_STRBYTES ||
      protectedForm.find('\0') != std::string_view::npos) {
    return false;
  }
  char stored[crypto_pwhash_STRBYTES] = {};
  protectedForm.copy(stored, protectedForm.size());
  comparisons.fetch_add(1, std::memory_order_relaxed);
  return crypto_pwhash_str_verify(stored, password.data(), password.size()) == 0;
}

std::uint64_t passwordComparisons() noexcept { return comparisons.load(std::memory_order_relaxed); }

}  // namespace vevuzezu::server
