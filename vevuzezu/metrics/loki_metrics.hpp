#pragma once
// The Loki writer's figures, process-wide. The server has one writer; with several, the
// counts add up and the breaker state is that of the last one to change it.

#include <array>
#include <string_view>

#include "vevuzezu/metrics/counter.hpp"

namespace vevuzezu::metrics {

// Why a line was not shipped.
enum class LokiDrop {
  breakerOpen,  // the breaker was open: nothing is pushed during its cool-down
  pushFailed,   // the push failed (no answer, a refused request, a status other than 204)
  queueFull,    // the shipping queue in front of the writer was full: never reached it
};
inline constexpr std::array<std::string_view, 3> kLokiDropNames{"breaker_open", "push_failed",
                                                                "queue_full"};

struct LokiMetrics {
  Counter shipped;  // lines the collector took (answered 204)
  LabelledCounter<LokiDrop, 3> dropped;
  Gauge breakerOpen;  // 1 while the breaker is open, else 0
  Gauge queuedLines;  // lines in the shipping queue, waiting or being pushed
};

inline constinit LokiMetrics lokiMetrics;

}  // namespace vevuzezu::metrics
