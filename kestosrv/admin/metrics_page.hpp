#pragma once
// The /metrics page: every figure of the process in the Prometheus text format. Reading
// the counters takes no lock; the process figures cost a few reads of /proc.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "kestosrv/http/request_metrics.hpp"

namespace kestosrv::admin {

struct MetricsSources {
  // The public listener's requests and open WebSockets; the families are left out when
  // null.
  const http::RequestMetrics* requests = nullptr;
  // Long polls holding a connection, and of those the ones asleep until a notification;
  // left out when empty.
  std::function<std::size_t()> longPollsWaiting;
  std::function<std::size_t()> longPollsSleeping;
  std::function<std::size_t()> longPollBytes;
  // Password hashes waiting for a hashing thread; left out when empty.
  std::function<std::size_t()> hashQueueWaiting;
  // Whether the store answered its latest health probe; nullopt before the first probe
  // ended (the family is then left out), as when empty.
  std::function<std::optional<bool>()> storeUp;
  // kestosrv_build_info's labels; left out when the version is empty.
  std::string version;
  std::string commit;
};

// The whole page. The families of the library's counters (store, envelope, Loki) are
// always there, at zero until something counts.
std::string renderMetrics(const MetricsSources& sources);

}  // namespace kestosrv::admin
