/*
 * Turns JSON log lines into pushes to a Loki collector and suspends pushing after repeated
 * failures. Write and writeLines parse the lines, ask breakerAllows, and hand a level with its
 * messages to push, which sends them through httpClient_ and books the outcome. Failed pushes end
 * in recordFailure, which may open the breaker; breakerAllows closes it again after the cool-down.
 * The breaker state is shared between threads under mu_, which is not held during the HTTP
 * exchange.
 */
#include "vevuzezu/lokiwriter/lokiwriter.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vevuzezu/lokiwriter/duration_text.hpp"
#include "vevuzezu/lokiwriter/push_body.hpp"
#include "vevuzezu/metrics/loki_metrics.hpp"

namespace vevuzezu {
namespace {

using metrics::LokiDrop;
using metrics::lokiMetrics;

// A missing or non-string member reads as empty text: {"level":30} yields "", where a bare get
// would throw.
std::string textMember(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

LokiWriter::LokiWriter(std::string_view rawURL, std::map<std::string, std::string> labels,
                       LokiWriterOptions options)
    : url_(rawURL),
      labels_(std::move(labels)),
      disabled_(!isHttpPushUrl(rawURL)),
      options_(std::move(options)) {
  // httpClient_ stays null for a refused URL, so every path to push must test disabled_ first.
  if (!disabled_) httpClient_ = std::make_unique<HttpPoster>(options_.timeouts);
}

std::shared_ptr<LokiWriter> NewLokiWriter(std::string_view rawURL,
                                          std::map<std::string, std::string> labels,
                                          LokiWriterOptions options) {
  return std::make_shared<LokiWriter>(rawURL, std::move(labels), std::move(options));
}

std::chrono::steady_clock::time_point LokiWriter::monotonicNow() const {
  return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
}

LokiWriter::BreakerState LokiWriter::breakerState() const {
  std::shared_lock lock(mu_);
  return {failureCount_, circuitOpen_};
}

bool LokiWriter::breakerAllows() {
  bool closeBreaker = false;
  {
    std::shared_lock lock(mu_);
    if (circuitOpen_) {
      // With a last failure at 100 s, calls are refused until just before 400 s; at exactly 400 s
      // the breaker may close.
      if (monotonicNow() - lastFailureTime_ < kCoolDown) return false;
      closeBreaker = true;
    }
  }
  if (closeBreaker) {
    // A separate section from the check: two threads may both close it, which is harmless.
    std::unique_lock lock(mu_);
    circuitOpen_ = false;
    // Starting again from zero means three new failures are needed to reopen the breaker.
    failureCount_ = 0;
    lokiMetrics.breakerOpen.set(0);
  }
  return true;
}

std::size_t LokiWriter::Write(std::string_view p) {
  if (disabled_) return p.size();
  if (!breakerAllows()) {
    lokiMetrics.dropped.add(LokiDrop::breakerOpen);
    return p.size();
  }

  // With exceptions off, invalid text parses to a discarded value, which is no object either, so
  // it is skipped without counting as a failure or a drop.
  const auto doc = nlohmann::json::parse(p, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return p.size();
  push(textMember(doc, "level"), {textMember(doc, "message")});
  return p.size();
}

Status LokiWriter::writeLines(std::span<const std::string> lines) {
  if (disabled_) return {};
  // Levels in the order they first appear; a batch has a handful at most.
  std::vector<std::pair<std::string, std::vector<std::string>>> streams;
  for (const auto& line : lines) {
    const auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) continue;
    std::string level = textMember(doc, "level");
    auto it = std::find_if(streams.begin(), streams.end(),
                           [&](const auto& s) { return s.first == level; });
    // insert returns the position of the new element, so `it` stays usable even when the vector
    // reallocates.
    if (it == streams.end()) it = streams.insert(streams.end(), {std::move(level), {}});
    it->second.push_back(textMember(doc, "message"));
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Asked again before each level, since an earlier push of this batch may have opened the
    // breaker. With two failures on record and three levels, a failed first push leaves the other
    // two to be counted as dropped.
    if (!breakerAllows()) {
      for (; i < streams.size(); ++i) {
        lokiMetrics.dropped.add(LokiDrop::breakerOpen, streams[i].second.size());
      }
      break;
    }
    push(streams[i].first, streams[i].second);
  }
  return {};
}

void LokiWriter::push(const std::string& level, const std::vector<std::string>& messages) {
  // The stamp is the time of the push, shared by all its messages; no time is taken from the lines
  // themselves.
  const auto stamp =
      lokiTimestamp(options_.now ? options_.now() : std::chrono::system_clock::now());
  const std::string body = lokiPushBody(labels_, level, stamp, messages);

  Result<HttpPoster::Request> request = httpClient_->prepare(url_, body);
  if (!request) {
    lokiMetrics.dropped.add(LokiDrop::pushFailed, messages.size());
    recordFailure("failed to create HTTP request: " + request.error().what());
    return;
  }
  Result<long> status = request->send();
  if (!status) {
    lokiMetrics.dropped.add(LokiDrop::pushFailed, messages.size());
    recordFailure("failed to send log to Loki: " + status.error().what());
    return;
  }
  // Only 204 counts as delivered; any other status, even 200, goes to recordFailure.
  if (*status == 204) {
    lokiMetrics.shipped.add(messages.size());
    std::unique_lock lock(mu_);
    if (failureCount_ > 0) {
      print("LokiWriter: connection restored to " + url_);
      // A success clears the count, so only failures without one in between add up to the
      // threshold. circuitOpen_ is left to breakerAllows.
      failureCount_ = 0;
    }
    return;
  }
  lokiMetrics.dropped.add(LokiDrop::pushFailed, messages.size());
  recordFailure("received non-204 response from Loki: " + std::to_string(*status));
}

void LokiWriter::recordFailure(const std::string& errMsg) {
  std::unique_lock lock(mu_);
  const auto now = monotonicNow();
  ++failureCount_;
  // Also moved by a push that was already under way when the breaker opened, which restarts the
  // cool-down.
  lastFailureTime_ = now;
  const bool warningDue = !lastWarningTime_ || now - *lastWarningTime_ >= kWarningSpacing;

  // Opening does not depend on a notice being due: failures at 0, 10 and 20 s open the breaker at
  // the third, silently, because the warning at 0 s is less than a minute old.
  if (failureCount_ >= kFailureThreshold && !circuitOpen_) {
    circuitOpen_ = true;
    lokiMetrics.breakerOpen.set(1);
    if (warningDue) {
      print("LokiWriter: circuit breaker opened after " + std::to_string(failureCount_) +
            " failures (last error: " + errMsg + "). Remote logging disabled for " +
            durationText(kCoolDown) + ".");
      lastWarningTime_ = now;
    }
  } else if (!circuitOpen_ && warningDue) {
    print("LokiWriter: warning - " + errMsg + " (failure " + std::to_string(failureCount_) + "/" +
          std::to_string(kFailureThreshold) + ")");
    lastWarningTime_ = now;
  }
}

void LokiWriter::print(const std::string& text) {
  std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
  const std::string line = text + "\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

}  // namespace vevuzezu
