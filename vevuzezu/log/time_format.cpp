/*
 * Formats a moment as local time in whole seconds, followed by its offset from UTC.
 */
#include "vevuzezu/log/time_format.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace vevuzezu::log {

std::string formatRfc3339Local(std::chrono::system_clock::time_point when) {
  // Floor, not truncation, so that a moment before the epoch keeps its second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  const time_t t = static_cast<time_t>(secs);
  struct tm local {};
  // If the local conversion fails, the time is given in UTC, and the zero offset makes it end in
  // Z.
  if (localtime_r(&t, &local) == nullptr) {
    gmtime_r(&t, &local);
    local.tm_gmtoff = 0;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed separately because whole hours can be zero: -1800 seconds gives 30
    // minutes and "-00:30", and 19800 gives "+05:30".
    const long minutes = std::labs(offset) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vevuzezu::log
