/*
 * Converts system clock times to whole Unix seconds and to UTC text.
 */
#include "vevuzezu/server/store/clock.hpp"

#include <ctime>

namespace vevuzezu::server {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // floor rounds down before 1970 too: -0.5 s gives -1, where a duration_cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string rfc3339Utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace vevuzezu::server
