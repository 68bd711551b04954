/*
 * Splits a signed count of seconds into hours, minutes and seconds by integer division and leaves
 * out leading zero units.
 */
#include "vevuzezu/lokiwriter/duration_text.hpp"

namespace vevuzezu {

std::string durationText(std::chrono::seconds d) {
  long long total = d.count();
  std::string out;
  if (total < 0) {
    out.push_back('-');
    total = -total;
  }
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes stay once hours are printed: 3605 gives "1h0m5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds) + "s";
  return out;
}

}  // namespace vevuzezu
