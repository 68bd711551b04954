#include "kestosrv/admin/metrics_page.hpp"

#include "kestosrv/admin/process_figures.hpp"
#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/metrics/envelope_metrics.hpp"
#include "vevuzezu/metrics/exposition.hpp"
#include "vevuzezu/metrics/loki_metrics.hpp"
#include "vevuzezu/metrics/store_metrics.hpp"

namespace kestosrv::admin {

namespace {

using vevuzezu::metrics::MetricType;
using vevuzezu::metrics::TextExposition;

void requestFamilies(TextExposition& out, const http::RequestMetrics& m) {
  out.family("kestosrv_requests_total", MetricType::counter,
             "Requests to the public listener by endpoint (\"other\": any other path) and "
             "outcome (status class, \"upgraded\" to a WebSocket, or \"abandoned\" by a "
             "client that left before its answer).");
  for (std::size_t e = 0; e < http::kEndpointNames.size(); ++e) {
    for (std::size_t o = 0; o < http::kOutcomeNames.size(); ++o) {
      out.sample("kestosrv_requests_total",
                 {{"endpoint", http::kEndpointNames[e]}, {"outcome", http::kOutcomeNames[o]}},
                 m.requests[e].value(o));
    }
  }
  out.family("kestosrv_request_duration_seconds", MetricType::histogram,
             "Time from a request's head arriving to its answer written, by endpoint; long "
             "polls include their wait, a WebSocket counts up to its handshake's answer.");
  for (std::size_t e = 0; e < http::kEndpointNames.size(); ++e) {
    out.histogram("kestosrv_request_duration_seconds", {{"endpoint", http::kEndpointNames[e]}},
                  m.durations[e].snapshot());
  }
  out.family("kestosrv_websocket_sessions_open", MetricType::gauge,
             "WebSocket sessions between their handshake's 101 and their close.");
  out.sample("kestosrv_websocket_sessions_open", {}, m.webSocketsOpen.value());
  out.family("kestosrv_refusals_paced_total", MetricType::counter,
             "Requests refused before they arrived whole from an address refused too often: "
             "answered after a pause (\"paused\"), or closed unanswered (\"closed\").");
  out.sample("kestosrv_refusals_paced_total", {{"action", "paused"}}, m.refusalsPaused.value());
  out.sample("kestosrv_refusals_paced_total", {{"action", "closed"}}, m.refusalsClosed.value());
}

void buildInfo(TextExposition& out, const MetricsSources& sources) {
  if (sources.version.empty()) return;
  out.family("kestosrv_build_info", MetricType::gauge,
             "Always 1; its labels name the version and the commit this server was built from.");
  out.sample("kestosrv_build_info", {{"version", sources.version}, {"commit", sources.commit}},
             std::uint64_t{1});
}

void storeUp(TextExposition& out, const MetricsSources& sources) {
  if (!sources.storeUp) return;
  const auto up = sources.storeUp();
  if (!up) return;
  out.family("kestosrv_store_up", MetricType::gauge,
             "1 when the store answered the latest health probe (made every second), else 0.");
  out.sample("kestosrv_store_up", {}, std::uint64_t{*up ? 1u : 0u});
}

void gauge(TextExposition& out, std::string_view name, std::string_view help,
           const std::function<std::size_t()>& read) {
  // Calling an empty std::function would throw. The test also comes before family(), so that no
  // family is declared without a sample.
  if (!read) return;
  out.family(name, MetricType::gauge, help);
  out.sample(name, {}, static_cast<std::uint64_t>(read()));
}

void counter(TextExposition& out, std::string_view name, std::string_view help,
             std::uint64_t value) {
  // The sample has no labels, so this helper suits only a metric with a single series; labelled
  // families write their own loops.
  out.family(name, MetricType::counter, help);
  out.sample(name, {}, value);
}

void libraryFamilies(TextExposition& out) {
  using namespace vevuzezu::metrics;
  counter(out, "kestosrv_store_commands_total", "Commands sent to the store.",
          storeMetrics.commands.value());
  counter(out, "kestosrv_store_round_trips_total",
          "Waits for the store's answer: a command alone, or commands pipelined together.",
          storeMetrics.roundTrips.value());
  counter(out, "kestosrv_store_errors_total",
          "Store operations that failed: error replies, lost connections, time-outs.",
          storeMetrics.errors.value());
  counter(out, "kestosrv_store_reconnections_total",
          "Store connections opened again after theirs broke.", storeMetrics.reconnections.value());
  counter(out, "kestosrv_store_counters_skipped_total",
          "Statistics increments the store refused for memory, not counted.",
          storeMetrics.countersSkipped.value());

  out.family("kestosrv_envelope_refusals_total", MetricType::counter,
             "Requests refused while opening their envelope, by reason.");
  for (std::size_t r = 0; r < kEnvelopeRefusalNames.size(); ++r) {
    out.sample("kestosrv_envelope_refusals_total", {{"reason", kEnvelopeRefusalNames[r]}},
               envelopeRefusals.value(r));
  }
  out.family("kestosrv_envelope_opened_total", MetricType::counter,
             "Requests whose envelope opened, by the server key that opened them.");
  for (std::size_t k = 0; k < kEnvelopeKeyNames.size(); ++k) {
    out.sample("kestosrv_envelope_opened_total", {{"key", kEnvelopeKeyNames[k]}},
               envelopeOpened.value(k));
  }
  counter(out, "kestosrv_envelope_general_path_total",
          "Request payloads decrypted by the general OpenPGP path (RNP): outside the native "
          "path's profile, at several times its cost.",
          vevuzezu::generalPathDecryptions());

  counter(out, "kestosrv_loki_lines_shipped_total", "Log lines the Loki collector took.",
          lokiMetrics.shipped.value());
  out.family("kestosrv_loki_lines_dropped_total", MetricType::counter,
             "Log lines not shipped to Loki, by reason.");
  for (std::size_t r = 0; r < kLokiDropNames.size(); ++r) {
    out.sample("kestosrv_loki_lines_dropped_total", {{"reason", kLokiDropNames[r]}},
               lokiMetrics.dropped.value(r));
  }
  out.family("kestosrv_loki_breaker_open", MetricType::gauge,
             "1 while the Loki writer's circuit breaker is open and nothing is shipped.");
  out.sample("kestosrv_loki_breaker_open", {}, lokiMetrics.breakerOpen.value());
  out.family("kestosrv_log_queue_lines", MetricType::gauge,
             "Log lines in the queue in front of the Loki writer, waiting or being pushed.");
  out.sample("kestosrv_log_queue_lines", {}, lokiMetrics.queuedLines.value());
}

void processFamilies(TextExposition& out) {
  const auto figures = readProcessFigures();
  if (!figures) return;  // not on Linux, or /proc not mounted: the page goes without
  out.family("process_cpu_seconds_total", MetricType::counter,
             "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", {}, figures->cpuSeconds);
  out.family("process_resident_memory_bytes", MetricType::gauge, "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, figures->residentBytes);
  out.family("process_open_fds", MetricType::gauge, "Number of open file descriptors.");
  out.sample("process_open_fds", {}, figures->openFds);
  out.family("process_start_time_seconds", MetricType::gauge,
             "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, figures->startTime);
  if (figures->maxFds != 0) {
    out.family("process_max_fds", MetricType::gauge, "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, figures->maxFds);
  }
}

}  // namespace

std::string renderMetrics(const MetricsSources& sources) {
  TextExposition out;
  if (sources.requests != nullptr) requestFamilies(out, *sources.requests);
  gauge(out, "kestosrv_long_polls_waiting", "Long polls holding a connection.",
        sources.longPollsWaiting);
  gauge(out, "kestosrv_long_polls_sleeping",
        "Long polls asleep until a notification, their deadline or their client leaving.",
        sources.longPollsSleeping);
  gauge(out, "kestosrv_long_polls_held_bytes",
        "Octets the waiting long polls keep of their requests, together.", sources.longPollBytes);
  gauge(out, "kestosrv_hash_queue_waiting",
        "Invitation password hashes waiting for a hashing thread; at the queue's length "
        "(hashqueue) new ones are refused with 503.",
        sources.hashQueueWaiting);
  storeUp(out, sources);
  buildInfo(out, sources);
  libraryFamilies(out);
  processFamilies(out);
  return out.take();
}

}  // namespace kestosrv::admin
