#pragma once
// The store's time values: whole Unix seconds, and the RFC 3339 start time.

#include <chrono>
#include <cstdint>
#include <string>

namespace vevuzezu::server {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t);
inline std::int64_t nowUnixSeconds() { return unixSeconds(std::chrono::system_clock::now()); }

// "2025-03-01T14:05:09Z": UTC, whole seconds.
std::string rfc3339Utc(std::chrono::system_clock::time_point t);

}  // namespace vevuzezu::server
