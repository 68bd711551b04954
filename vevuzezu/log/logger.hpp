#pragma once
// Structured, levelled logging: one JSON object per line ("level", "time", "message" in
// that order) handed to every writer in turn, synchronously, on the calling thread.
// Lines below the process-wide threshold are dropped before anything is formatted.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu::log {

enum class Level : int {
  trace = -1,
  debug = 0,
  info = 1,
  warn = 2,
  error = 3,
  fatal = 4,
  panic = 5,
  disabled = 7
};

// "trace", "debug", ... as written in the "level" member.
std::string_view levelName(Level level);

// The one process-wide threshold (an atomic). Initially every level passes.
void setThreshold(Level level);
Level threshold();
inline bool enabled(Level level) {
  const Level t = threshold();
  return t != Level::disabled && level != Level::disabled && level >= t;
}

// Receives complete lines, each ending in a line feed. Writers are called from every
// thread that logs, at the same time: an implementation guards its own state. A writer
// must not throw.
class Writer {
 public:
  virtual ~Writer() = default;
  // The call the logger makes. A returned error is reported by the logger as a one-line
  // notice on standard error; the line still goes to the remaining writers. Writers that
  // can fail override this one; the default forwards to write() and reports success.
  virtual Status writeLine(std::string_view line) {
    write(line);
    return {};
  }
  // The simple form for writers that cannot fail: override this one alone.
  virtual void write(std::string_view /*line*/) {}
  // Several lines at once, in order, as a BackgroundWriter hands them over. Writers that
  // can do better than one line at a time (one push for several) override it; the
  // default writes each line and reports the last error.
  virtual Status writeLines(std::span<const std::string> lines) {
    Status out;
    for (const auto& line : lines) {
      if (Status st = writeLine(line); !st) out = std::move(st);
    }
    return out;
  }
  // Flushes and releases what can be released; called once before a fatal exit.
  virtual void close() {}
};

// The moment a line is written; the logger's only hook. Tests pass a fixed clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // An empty clock means the system clock.
  explicit Logger(std::vector<std::shared_ptr<Writer>> writers, Clock clock = {});

  void log(Level level, std::string_view message) const;
  void trace(std::string_view m) const { log(Level::trace, m); }
  void debug(std::string_view m) const { log(Level::debug, m); }
  void info(std::string_view m) const { log(Level::info, m); }
  void warn(std::string_view m) const { log(Level::warn, m); }
  void error(std::string_view m) const { log(Level::error, m); }
  // Writes the line (when the threshold lets fatal lines through), closes the writers and
  // ends the process with status 1 whatever the threshold says. The process ends at once:
  // standard streams are flushed, but no destructors or exit handlers run, since other
  // threads may still be using process-wide state.
  [[noreturn]] void fatal(std::string_view m) const;
  // Closes the writers (a shipping writer sends what it holds) and flushes the standard
  // streams: the last step before the process ends, as fatal() ends it.
  void closeWriters() const;

 private:
  void emit(Level level, std::string_view message) const;

  std::vector<std::shared_ptr<Writer>> writers_;
  Clock clock_;
};

}  // namespace vevuzezu::log
