#pragma once

#include <chrono>
#include <string>

namespace vevuzezu::log {

// `when` in local time (the TZ setting of the process) as an RFC 3339 date-time with
// whole seconds and the zone: "2026-12-16T17:04:05+01:00", or "...Z" at offset zero.
std::string formatRfc3339Local(std::chrono::system_clock::time_point when);

}  // namespace vevuzezu::log
