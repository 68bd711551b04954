#pragma once
// The counting side of the operator's figures. Updating one is a relaxed atomic add on
// memory fixed at compile time: no lock, no allocation, no lookup by name, so the hot
// paths (every request, every store command) pay a few nanoseconds. Labelled figures
// take their label values from an enumeration, so clients can never grow a label set.
// Nothing ever resets a figure while the process runs; readers see each value on its
// own, not a consistent cut across several (the exposition does not need one).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vevuzezu::metrics {

// A count that only goes up.
class Counter {
 public:
  constexpr Counter() noexcept = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A level that is set as a whole (a state, a size), or moved up and down by the things it
// counts as they come and go (open sessions).
class Gauge {
 public:
  constexpr Gauge() noexcept = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// One counter per value of an enumeration E whose enumerators run from 0 to N - 1;
// `names` gives each one's label value, in the same order.
template <typename E, std::size_t N>
class LabelledCounter {
 public:
  void add(E label, std::uint64_t n = 1) noexcept {
    counters_[static_cast<std::size_t>(label)].add(n);
  }
  std::uint64_t value(E label) const noexcept {
    return counters_[static_cast<std::size_t>(label)].value();
  }
  std::uint64_t value(std::size_t index) const noexcept { return counters_[index].value(); }

 private:
  std::array<Counter, N> counters_{};
};

}  // namespace vevuzezu::metrics
