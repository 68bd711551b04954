#pragma once
// The Prometheus text exposition format, version 0.0.4: per family a HELP and a TYPE
// line, then its samples, one per line, "name{label="value",...} value". A histogram is
// written as cumulative "_bucket" lines ending with le="+Inf", then "_sum" and "_count".
//
// The writer does not check names or the order of calls: the caller names each family
// once, with a valid metric name, and writes its samples right after it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vevuzezu/metrics/histogram.hpp"

namespace vevuzezu::metrics {

// What a scrape answer carries as its Content-Type.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { counter, gauge, histogram };

struct Label {
  std::string_view name;
  std::string_view value;  // any bytes; escaped when written
};

class TextExposition {
 public:
  void family(std::string_view name, MetricType type, std::string_view help);

  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);

  // The lines of one histogram of the family `name`, with `labels` before its "le".
  void histogram(std::string_view name, std::initializer_list<Label> labels,
                 const HistogramSnapshot& h);

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void begin(std::string_view name, std::initializer_list<Label> labels,
             const Label* extra = nullptr);

  std::string out_;
};

// A sample value: the shortest text that reads back as the same double; "+Inf", "-Inf",
// "NaN" for the special values.
std::string formatValue(double value);

}  // namespace vevuzezu::metrics
