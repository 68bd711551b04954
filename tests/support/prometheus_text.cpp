#include "tests/support/prometheus_text.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestotest {

namespace {

bool nameChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return letter || (!first && c >= '0' && c <= '9');
}

[[noreturn]] void malformed(const std::string& line, const char* why) {
  throw std::runtime_error(std::string("malformed metrics line (") + why + "): " + line);
}

// Reads a metric or label name at `at`, moving past it.
std::string readName(const std::string& line, std::size_t& at) {
  const std::size_t start = at;
  while (at < line.size() && nameChar(line[at], at == start)) ++at;
  if (at == start) malformed(line, "no name");
  return line.substr(start, at - start);
}

// Reads a double-quoted label value with \\, \" and \n escapes at `at`, moving past it.
std::string readQuoted(const std::string& line, std::size_t& at) {
  if (at >= line.size() || line[at] != '"') malformed(line, "label value not quoted");
  std::string out;
  for (++at; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at >= line.size()) break;
    switch (line[at]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        malformed(line, "unknown escape");
    }
  }
  malformed(line, "unterminated label value");
}

double readValue(const std::string& line, const std::string& text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    malformed(line, "value is not a number");
  }
  if (used != text.size()) malformed(line, "value is not a number");
  return v;
}

}  // namespace

MetricsPage::MetricsPage(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line.rfind("# TYPE ", 0) == 0) {
        std::size_t p = 7;
        const std::string name = readName(line, p);
        if (p >= line.size() || line[p] != ' ') malformed(line, "no type");
        if (types_.contains(name)) malformed(line, "family declared twice");
        types_[name] = line.substr(p + 1);
        families_.push_back(name);
      }
      continue;  // HELP and comments
    }
    MetricSample s;
    std::size_t p = 0;
    s.name = readName(line, p);
    if (p < line.size() && line[p] == '{') {
      ++p;
      while (p < line.size() && line[p] != '}') {
        const std::string label = readName(line, p);
        if (p >= line.size() || line[p] != '=') malformed(line, "no = after a label name");
        ++p;
        if (s.labels.contains(label)) malformed(line, "label given twice");
        s.labels[label] = readQuoted(line, p);
        if (p < line.size() && line[p] == ',') ++p;
      }
      if (p >= line.size()) malformed(line, "unterminated labels");
      ++p;
    }
    if (p >= line.size() || line[p] != ' ') malformed(line, "no space before the value");
    std::string rest = line.substr(p + 1);
    if (const auto space = rest.find(' '); space != std::string::npos) {
      rest = rest.substr(0, space);  // a time stamp follows
    }
    s.value = readValue(line, rest);
    samples_.push_back(std::move(s));
  }
}

std::optional<std::string> MetricsPage::type(const std::string& family) const {
  const auto it = types_.find(family);
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

std::vector<MetricSample> MetricsPage::of(const std::string& name) const {
  std::vector<MetricSample> out;
  for (const auto& s : samples_) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

std::optional<double> MetricsPage::value(const std::string& name,
                                         const std::map<std::string, std::string>& labels) const {
  for (const auto& s : samples_) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

std::string scrapeMetrics(int port) {
  const auto reply = httpRequest(port, "GET", "/metrics");
  if (reply.status != 200) {
    ADD_FAILURE() << "GET /metrics answered " << reply.status;
    return {};
  }
  return reply.body;
}

std::pair<int, std::string> promtoolCheckMetrics(const std::string& page) {
  TempDir dir;
  const auto file = dir.path() / "page.txt";
  std::ofstream(file, std::ios::binary) << page;
  const std::string cmd = "promtool check metrics < '" + file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

}  // namespace kestotest
