// The Prometheus text format as written, checked against literal text: escaping, the
// histogram's cumulative buckets with +Inf, _sum and _count, and the value forms.

#include "vevuzezu/metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "vevuzezu/metrics/histogram.hpp"

namespace vevuzezu::metrics {
namespace {

using namespace std::chrono_literals;

// Upper bounds in seconds, ascending. The +Inf bucket is not listed here but is still written.
constexpr std::array<double, 3> kBounds{0.01, 0.1, 1};

TEST(Exposition, FamiliesWithEscapedHelpAndLabels) {
  TextExposition out;
  // Help text escapes backslash and newline but keeps quotes, while label values escape quotes
  // too, as they are themselves quoted.
  out.family("demo_total", MetricType::counter, "Back\\slash and\nnew line, \"quotes\" kept.");
  out.sample("demo_total", {{"path", "a\\b"}, {"note", "say \"hi\"\nbye"}}, std::uint64_t{3});
  // The largest 64-bit value has more digits than a double can hold, so integer samples must be
  // printed as integers.
  out.sample("demo_total", {}, std::uint64_t{18446744073709551615ULL});
  out.family("demo_level", MetricType::gauge, "A level.");
  out.sample("demo_level", {{"k", ""}}, std::int64_t{-2});
  EXPECT_EQ(out.text(),
            "# HELP demo_total Back\\\\slash and\\nnew line, \"quotes\" kept.\n"
            "# TYPE demo_total counter\n"
            "demo_total{path=\"a\\\\b\",note=\"say \\\"hi\\\"\\nbye\"} 3\n"
            "demo_total 18446744073709551615\n"
            "# HELP demo_level A level.\n"
            "# TYPE demo_level gauge\n"
            "demo_level{k=\"\"} -2\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeEndingWithInf) {
  Histogram<kBounds> h;
  // One below the first bound, one exactly on the second (le means "at most"), two in
  // the last finite bucket, one above every bound.
  for (const auto d : {5ms, 100ms, 300ms, 1000ms, 2500ms}) h.observe(d);
  h.observe(-1s);  // counts as zero: into the first bucket

  TextExposition out;
  out.family("demo_seconds", MetricType::histogram, "Durations.");
  // The caller's labels come first and le is appended. The buckets hold 2, 1, 2 and 1
  // observations, hence 2, 3, 5, 6 cumulatively. The sum is 0.005 + 0.1 + 0.3 + 1 + 2.5 = 3.905;
  // the negative duration adds nothing to it but is still counted.
  out.histogram("demo_seconds", {{"endpoint", "/x"}}, h.snapshot());
  EXPECT_EQ(out.text(),
            "# HELP demo_seconds Durations.\n"
            "# TYPE demo_seconds histogram\n"
            "demo_seconds_bucket{endpoint=\"/x\",le=\"0.01\"} 2\n"
            "demo_seconds_bucket{endpoint=\"/x\",le=\"0.1\"} 3\n"
            "demo_seconds_bucket{endpoint=\"/x\",le=\"1\"} 5\n"
            "demo_seconds_bucket{endpoint=\"/x\",le=\"+Inf\"} 6\n"
            "demo_seconds_sum{endpoint=\"/x\"} 3.905\n"
            "demo_seconds_count{endpoint=\"/x\"} 6\n");
}

TEST(Exposition, EmptyHistogramWithoutLabels) {
  const Histogram<kBounds> h;
  TextExposition out;
  // Without labels the buckets still need braces for le, while _sum and _count have none. No
  // header lines appear because family() was not called.
  out.histogram("idle_seconds", {}, h.snapshot());
  EXPECT_EQ(out.text(),
            "idle_seconds_bucket{le=\"0.01\"} 0\n"
            "idle_seconds_bucket{le=\"0.1\"} 0\n"
            "idle_seconds_bucket{le=\"1\"} 0\n"
            "idle_seconds_bucket{le=\"+Inf\"} 0\n"
            "idle_seconds_sum 0\n"
            "idle_seconds_count 0\n");
}

TEST(Exposition, ValueForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {2.5e-7, "2.5e-07"},
      {123456789.125, "123456789.125"},
      {-3.75, "-3.75"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    // Comparing text also covers NaN, which as a number would not even equal itself.
    EXPECT_EQ(formatValue(c.value), c.text) << c.text;
  }
  TextExposition out;
  // A double sample takes the same form as formatValue gives, here without a label block.
  out.sample("x", {}, 0.25);
  EXPECT_EQ(out.text(), "x 0.25\n");
}

}  // namespace
}  // namespace vevuzezu::metrics
