#pragma once
// Invitation time-outs count milliseconds: the server's cap of 86400 is 86.4 seconds.
// Expiry times travel to clients as whole Unix seconds.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vevuzezu::server {

using UnixMillis = std::chrono::sys_time<std::chrono::milliseconds>;

UnixMillis nowUnixMillis();

// The smaller of the server's cap and the request's time-out (widened with its sign).
// Zero or below means "no lifetime": the expiry is now or in the past.
std::int64_t effectiveTimeout(std::int64_t serverTimeout, std::int32_t timeout) noexcept;

// How long an invitation answer lives, in milliseconds: the effective time-out, or the
// server's cap when that is not above zero. Anyone may store an answer under any lookup
// key, so an answer must never stay for good: every pull of that key would hand it over
// at once. A cap not above zero gives kDefaultAnswerLifetime.
inline constexpr std::int64_t kDefaultAnswerLifetime = 86400;
std::int64_t answerLifetime(std::int64_t serverTimeout, std::int32_t timeout) noexcept;

// `now` plus `effectiveMs`, held at the ends of the representable range instead of
// overflowing (the cap comes from configuration and may be any 64-bit value).
UnixMillis expiryAfter(UnixMillis now, std::int64_t effectiveMs) noexcept;

// Whole Unix seconds, rounded down (also for times before 1970).
std::int64_t wholeUnixSeconds(UnixMillis t) noexcept;

// The time-to-live arguments of a SET: none for a time-out of zero or below, "EX" and
// seconds when it is a whole number of seconds, else "PX" and milliseconds.
std::vector<std::string> ttlArgs(std::int64_t effectiveMs);

}  // namespace vevuzezu::server
