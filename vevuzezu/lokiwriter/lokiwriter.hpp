#pragma once
// Ships log lines to a Loki collector, one push per line (Write) or per level of a batch
// of lines (writeLines), behind a circuit breaker: after three consecutive failed pushes
// nothing is pushed for five minutes. Failures never reach the logger; the writer reports
// them itself on standard output, at most one notice a minute. A line that is not pushed
// is lost: there is no retry.
//
// Each push is a blocking HTTP exchange on the calling thread. The server never calls it
// from a thread that serves requests: start-up puts a BackgroundWriter in front of it
// (server_logger.hpp), whose single shipping thread is the only caller.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/lokiwriter/http_poster.hpp"

namespace vevuzezu {

struct LokiWriterOptions {
  // Time stamps of the pushed lines. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Breaker and warning timing. Empty: the steady clock, so that setting the wall clock
  // neither reopens nor prolongs a cool-down.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Where the notices go. Null: standard output.
  std::ostream* out = nullptr;
  // A push that takes longer than this counts as failed; a collector that stops
  // answering must not hold every logging thread.
  HttpPoster::Timeouts timeouts{};
};

class LokiWriter : public log::Writer {
 public:
  static constexpr int kFailureThreshold = 3;
  static constexpr std::chrono::seconds kCoolDown{300};
  static constexpr std::chrono::seconds kWarningSpacing{60};

  LokiWriter(std::string_view rawURL, std::map<std::string, std::string> labels,
             LokiWriterOptions options = {});

  // Pushes one JSON log line. Always reports all of `p` as taken, whatever happened to
  // the push; the cost is one HTTP exchange on the calling thread (or a read lock and a
  // clock reading while the breaker is open). Safe to call from many threads at once.
  std::size_t Write(std::string_view p);

  Status writeLine(std::string_view line) override {
    Write(line);
    return {};
  }
  void write(std::string_view line) override { Write(line); }
  // Several lines: one push for the lines of each level (one stream), the levels in the
  // order they first appear, the lines in their order. Each push counts once for the
  // breaker, like the push of one line. Lines that are not JSON are dropped.
  Status writeLines(std::span<const std::string> lines) override;

  bool disabled() const { return disabled_; }
  const std::string& url() const { return url_; }

  struct BreakerState {
    int failureCount;
    bool circuitOpen;
  };
  BreakerState breakerState() const;

 private:
  // False while the breaker is open and cooling down; closes it once the cool-down is over.
  bool breakerAllows();
  // One push of `messages` as the stream of `level`, and its bookkeeping.
  void push(const std::string& level, const std::vector<std::string>& messages);
  // Counts one failed push and prints the warnings; takes the write lock.
  void recordFailure(const std::string& errMsg);
  // One notice line on the output; called with the write lock held.
  void print(const std::string& text);

  std::chrono::steady_clock::time_point monotonicNow() const;

  const std::string url_;
  const std::map<std::string, std::string> labels_;
  std::unique_ptr<HttpPoster> httpClient_;
  bool disabled_;
  LokiWriterOptions options_;

  mutable std::shared_mutex mu_;  // guards the four fields below
  int failureCount_ = 0;
  bool circuitOpen_ = false;
  std::chrono::steady_clock::time_point lastFailureTime_{};
  std::optional<std::chrono::steady_clock::time_point> lastWarningTime_;  // none yet
};

// Never fails: a URL that is not an absolute http(s) URL with a host gives a writer that
// is disabled for good and never touches the network.
std::shared_ptr<LokiWriter> NewLokiWriter(std::string_view rawURL,
                                          std::map<std::string, std::string> labels,
                                          LokiWriterOptions options = {});

}  // namespace vevuzezu
