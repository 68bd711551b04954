#pragma once
// What the HTTP sessions count of the requests they answer: per endpoint and outcome, and
// how long each took from its head's arrival to its answer's last byte. The endpoints
// are the paths the server serves plus "other" for every other path, so a client
// cannot add label values by asking for new paths.

#include <array>
#include <cstddef>
#include <string_view>

#include "vevuzezu/metrics/counter.hpp"
#include "vevuzezu/metrics/histogram.hpp"

namespace kestosrv::http {

enum class Endpoint { home, id, msg, echo, wsmsg, other };
inline constexpr std::array<std::string_view, 6> kEndpointNames{"/",     "/id",    "/msg",
                                                                "/echo", "/wsmsg", "other"};

enum class Outcome {
  informational,  // 1xx
  success,        // 2xx
  redirection,    // 3xx
  clientError,    // 4xx
  serverError,    // 5xx
  upgraded,       // a WebSocket handshake answered 101: the connection was taken over
  abandoned,      // closed unanswered: the client went away while its request was handled
};
inline constexpr std::array<std::string_view, 7> kOutcomeNames{"1xx", "2xx",      "3xx",      "4xx",
                                                               "5xx", "upgraded", "abandoned"};

// Upper bounds in seconds. The lowest reach down to 100 µs, since "/id" answers in about
// half a millisecond and a sealed request in one to three; long polls wait up to their
// time-out, so the upper buckets reach a few minutes.
inline constexpr std::array<double, 19> kRequestDurationBounds{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
    0.25,   0.5,     1,      2.5,   5,      10,    30,   60,    300};

// The endpoint of a request path (requestPath's decoded form).
Endpoint endpointOf(std::string_view path) noexcept;
// The outcome of an answered request's status code.
Outcome outcomeOf(unsigned status) noexcept;

struct RequestMetrics {
  using Durations = vevuzezu::metrics::Histogram<kRequestDurationBounds>;

  std::array<vevuzezu::metrics::LabelledCounter<Outcome, kOutcomeNames.size()>,
             kEndpointNames.size()>
      requests{};
  std::array<Durations, kEndpointNames.size()> durations{};
  // WebSocket sessions between their 101 and their close.
  vevuzezu::metrics::Gauge webSocketsOpen;
  // Refusals of an address refused too often (see RefusalPacing): answered after a pause,
  // or closed unanswered.
  vevuzezu::metrics::Counter refusalsPaused;
  vevuzezu::metrics::Counter refusalsClosed;

  void count(Endpoint e, Outcome o) noexcept { requests[static_cast<std::size_t>(e)].add(o); }
  void time(Endpoint e, std::chrono::steady_clock::duration d) noexcept {
    durations[static_cast<std::size_t>(e)].observe(d);
  }
};

}  // namespace kestosrv::http
