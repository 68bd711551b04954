#include "vevuzezu/metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace vevuzezu::metrics {

namespace {

std::string_view typeName(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::histogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "untyped";
}

// `quotes` is set for label values, which stand between double quotes; HELP text does not, so a
// quote stays as it is there. Working byte by byte leaves UTF-8 intact, since no byte of a
// multi-byte character equals one of the escaped ones.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "NaN";  // cannot happen: 32 bytes hold any double
  // to_chars writes no terminating NUL, so the string is built from the range it filled.
  return std::string(buf, end);
}

void TextExposition::family(std::string_view name, MetricType type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

void TextExposition::begin(std::string_view name, std::initializer_list<Label> labels,
                           const Label* extra) {
  out_ += name;
  if (labels.size() == 0 && extra == nullptr) {
    out_ += ' ';
    return;
  }
  // The separator opens the braces once and is a comma from then on: labels a and b give
  // {a="1",b="2"}.
  char sep = '{';
  const auto one = [&](const Label& l) {
    out_ += sep;
    out_ += l.name;
    out_ += "=\"";
    appendEscaped(out_, l.value, true);
    out_ += '"';
    sep = ',';
  };
  for (const auto& l : labels) one(l);
  if (extra != nullptr) one(*extra);
  out_ += "} ";
}

void TextExposition::sample(std::string_view name, std::initializer_list<Label> labels,
                            std::uint64_t value) {
  begin(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextExposition::sample(std::string_view name, std::initializer_list<Label> labels,
                            std::int64_t value) {
  begin(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextExposition::sample(std::string_view name, std::initializer_list<Label> labels,
                            double value) {
  begin(name, labels);
  out_ += formatValue(value);
  out_ += '\n';
}

// With bounds 0.1 and 0.5 and counts 2, 3, 1 the bucket lines read 2, 5 and 6, and "_count" is 6.
void TextExposition::histogram(std::string_view name, std::initializer_list<Label> labels,
                               const HistogramSnapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.counts.size(); ++i) {
    cumulative += h.counts[i];
    const std::string le = i < h.bounds.size() ? formatValue(h.bounds[i]) : "+Inf";
    // Label only views its text, so `le` has to stay alive until begin has copied it.
    const Label leLabel{"le", le};
    begin(bucket, labels, &leLabel);
    out_ += std::to_string(cumulative);
    out_ += '\n';
  }
  begin(std::string(name) + "_sum", labels);
  out_ += formatValue(h.sum);
  out_ += '\n';
  begin(std::string(name) + "_count", labels);
  // The running total is reused, so it matches the last bucket line.
  out_ += std::to_string(cumulative);
  out_ += '\n';
}

}  // namespace vevuzezu::metrics
