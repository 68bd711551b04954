#pragma once
// The /metrics page: every figure of the process in the Prometheus text format. Reading
// the counters takes no lock; the process figures cost a few reads of /proc.

#include <cstddef>
#include <functional>
#include <string>

#include "kestosrv/http/request_metrics.hpp"

namespace kestosrv::admin {

struct MetricsSources {
  // The public listener's requests; the family is left out when null.
  const http::RequestMetrics* requests = nullptr;
  // Long polls holding a connection, and of those the ones asleep until a notification;
  // left out when empty.
  std::function<std::size_t()> longPollsWaiting;
  std::function<std::size_t()> longPollsSleeping;
  std::function<std::size_t()> longPollBytes;
};

// The whole page. The families of the library's counters (store, envelope, Loki) are
// always there, at zero until something counts.
std::string renderMetrics(const MetricsSources& sources);

}  // namespace kestosrv::admin
