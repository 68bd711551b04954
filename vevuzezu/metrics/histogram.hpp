#pragma once
// A histogram of durations over bucket bounds fixed at compile time: observing is a walk
// over a dozen bounds and two relaxed atomic adds. The counts are kept per bucket and
// made cumulative only when read, so the exposition's "+Inf" bucket always equals the
// count it shows.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vevuzezu/metrics/counter.hpp"

namespace vevuzezu::metrics {

// What the exposition needs of a histogram, read at one moment.
struct HistogramSnapshot {
  std::span<const double> bounds;     // upper bounds in seconds, ascending
  std::vector<std::uint64_t> counts;  // per bucket, bounds.size() + 1 (the last: above all)
  double sum = 0;                     // seconds
};

// `Bounds` is a constexpr std::array<double, N> of ascending upper bounds in seconds.
template <const auto& Bounds>
class Histogram {
 public:
  static constexpr std::size_t kBuckets = Bounds.size() + 1;

  constexpr Histogram() noexcept = default;

  // A negative duration counts as zero.
  void observe(std::chrono::steady_clock::duration d) noexcept {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    const std::uint64_t n = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    const double seconds = static_cast<double>(n) / 1e9;
    std::size_t i = 0;
    while (i < Bounds.size() && seconds > Bounds[i]) ++i;
    buckets_[i].add();
    sumNanos_.add(n);
  }

  HistogramSnapshot snapshot() const {
    HistogramSnapshot s;
    s.bounds = std::span<const double>(Bounds);
    s.counts.reserve(kBuckets);
    for (const auto& b : buckets_) s.counts.push_back(b.value());
    s.sum = static_cast<double>(sumNanos_.value()) / 1e9;
    return s;
  }

 private:
  std::array<Counter, kBuckets> buckets_{};
  Counter sumNanos_;  // 2^64 ns is 584 years of summed time
};

}  // namespace vevuzezu::metrics
