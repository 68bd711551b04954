/*
 * Time arithmetic for the invitation store: a requested time-out is capped, then becomes the
 * expiry reported to the client and, for answers, the SET arguments.
 */
#include "vevuzezu/server/invitation/invitation_time.hpp"

#include <algorithm>
#include <limits>

namespace vevuzezu::server {

UnixMillis nowUnixMillis() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::int64_t effectiveTimeout(std::int64_t serverTimeout, std::int32_t timeout) noexcept {
  return std::min(serverTimeout, static_cast<std::int64_t>(timeout));
}

std::int64_t answerLifetime(std::int64_t serverTimeout, std::int32_t timeout) noexcept {
  // The cap is made positive first, so the result is above zero and ttlArgs yields an expiry: cap
  // 0 with time-out -1 gives 86400.
  const std::int64_t cap = serverTimeout > 0 ? serverTimeout : kDefaultAnswerLifetime;
  const std::int64_t effective = effectiveTimeout(cap, timeout);
  return effective > 0 ? effective : cap;
}

UnixMillis expiryAfter(UnixMillis now, std::int64_t effectiveMs) noexcept {
  using Limits = std::numeric_limits<std::int64_t>;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(now.time_since_epoch().count(), effectiveMs, &sum)) {
    // Addition overflows only when both operands share a sign, so effectiveMs alone tells which
    // end was passed.
    sum = effectiveMs > 0 ? Limits::max() : Limits::min();
  }
  return UnixMillis(std::chrono::milliseconds(sum));
}

std::int64_t wholeUnixSeconds(UnixMillis t) noexcept {
  // A duration_cast would truncate toward zero: -1 ms must give -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::vector<std::string> ttlArgs(std::int64_t effectiveMs) {
  if (effectiveMs <= 0) return {};
  // 5000 gives EX 5; 86400 leaves 400 over, so it goes as PX 86400 and loses nothing.
  if (effectiveMs % 1000 == 0) return {"EX", std::to_string(effectiveMs / 1000)};
  return {"PX", std::to_string(effectiveMs)};
}

}  // namespace vevuzezu::server
