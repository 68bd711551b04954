#include "kestosrv/admin/store_outage.hpp"

#include "vevuzezu/lokiwriter/duration_text.hpp"

namespace kestosrv::admin {

std::optional<StoreOutage::Line> StoreOutage::observe(bool reachable, const std::string& why,
                                                      Clock::time_point now) {
  const auto before = reachable_;
  reachable_ = reachable;
  if (before == reachable) return std::nullopt;
  if (!reachable) {
    since_ = now;
    return Line{vevuzezu::log::Level::error, "store unreachable: " + why};
  }
  if (!before.has_value()) return std::nullopt;  // the first verdict, and a good one
  const auto away = std::chrono::duration_cast<std::chrono::seconds>(now - since_);
  return Line{vevuzezu::log::Level::info,
              "store reachable again after " + vevuzezu::durationText(away)};
}

}  // namespace kestosrv::admin
