#pragma once
// Structured, levelled logging: one JSON object per line ("level", "time", "message" in
// that order) handed to every writer in turn, synchronously, on the calling thread.
// Lines below the process-wide threshold are dropped before anything is formatted.

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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
inline bool enabled(Level level) { return level >= threshold() && threshold() != Level::disabled; }

// Receives complete lines, each ending in a line feed. A writer must not throw.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view line) = 0;
  // Flushes and releases what can be released; called once before a fatal exit.
  virtual void close() {}
};

class Logger {
 public:
  explicit Logger(std::vector<std::shared_ptr<Writer>> writers);

  void log(Level level, std::string_view message) const;
  void trace(std::string_view m) const { log(Level::trace, m); }
  void debug(std::string_view m) const { log(Level::debug, m); }
  void info(std::string_view m) const { log(Level::info, m); }
  void warn(std::string_view m) const { log(Level::warn, m); }
  void error(std::string_view m) const { log(Level::error, m); }
  // Writes the line (whatever the threshold says it is still subject to it), closes the
  // writers and ends the process with status 1.
  [[noreturn]] void fatal(std::string_view m) const;

  // Debug line joining the operands as text, like a print statement.
  template <typename... Args>
  void print(const Args&... args) const {
    if (!enabled(Level::debug)) return;
    std::ostringstream out;
    (out << ... << args);
    log(Level::debug, out.str());
  }

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace vevuzezu::log
