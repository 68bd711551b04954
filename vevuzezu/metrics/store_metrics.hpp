#pragma once
// The store client's figures, process-wide: every client of the process counts here.

#include "vevuzezu/metrics/counter.hpp"

namespace vevuzezu::metrics {

struct StoreMetrics {
  Counter commands;         // commands sent through the client's command operations
  Counter roundTrips;       // waits for the store: a command alone, or a pipeline of them
  Counter errors;           // of those, the ones that failed (error reply, lost, timed out)
  Counter reconnections;    // pooled connections opened again after theirs broke
  Counter countersSkipped;  // statistics increments the store refused for memory, ignored
};

inline constinit StoreMetrics storeMetrics;

}  // namespace vevuzezu::metrics
