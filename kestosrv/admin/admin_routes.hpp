#pragma once
// The operators' path table: "/metrics" (the Prometheus page) and "/healthz" (200 "ok"
// when the store answers, 503 "store full" when it refuses writes for memory, 503 "store
// unavailable" when it does not answer). GET and HEAD only: any other
// method is answered 405 with Allow; any other path 404. No path takes a body.

#include <array>
#include <memory>
#include <string_view>

#include "kestosrv/admin/health_probe.hpp"
#include "kestosrv/admin/metrics_page.hpp"
#include "kestosrv/http/path_router.hpp"

namespace kestosrv::admin {

inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kHealthPath = "/healthz";
// The paths that belong to the operators' listener alone.
inline constexpr std::array<std::string_view, 2> kAdminPaths{kMetricsPath, kHealthPath};

// `sources` and `probe` are used from every admin connection at once: the functions in
// `sources` must be thread-safe.
std::shared_ptr<const http::PathRouter> createAdminRoutes(MetricsSources sources,
                                                          std::shared_ptr<HealthProbe> probe);

}  // namespace kestosrv::admin
