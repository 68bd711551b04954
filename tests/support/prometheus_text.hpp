#pragma once
// Reading a /metrics page as Prometheus would: the text exposition format 0.0.4 parsed
// into families and samples (labels unescaped), strictly, so that a malformed line fails
// the test instead of being skipped; and promtool's own verdict on a page.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestotest {

struct MetricSample {
  std::string name;  // as written: a histogram's lines end in _bucket, _sum or _count
  std::map<std::string, std::string> labels;
  double value = 0;
};

class MetricsPage {
 public:
  // Parses `text`; throws std::runtime_error naming the line when one is malformed.
  explicit MetricsPage(const std::string& text);

  // The TYPE of a family ("counter", "gauge", "histogram"); nullopt when not declared.
  std::optional<std::string> type(const std::string& family) const;
  // The declared families, in page order.
  const std::vector<std::string>& families() const { return families_; }
  const std::vector<MetricSample>& samples() const { return samples_; }

  // The samples of `name` (a sample name, _bucket etc. included).
  std::vector<MetricSample> of(const std::string& name) const;
  // The value of the one sample of `name` whose labels are exactly `labels`.
  std::optional<double> value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const;

 private:
  std::vector<std::string> families_;
  std::map<std::string, std::string> types_;
  std::vector<MetricSample> samples_;
};

// GET /metrics on 127.0.0.1:port; the body of a 200 answer, else a test failure and "".
std::string scrapeMetrics(int port);

// `promtool check metrics` on a page: its exit status and what it printed.
std::pair<int, std::string> promtoolCheckMetrics(const std::string& page);

}  // namespace kestotest
