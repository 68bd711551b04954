/*
 * Formats each enabled message once and hands the same line to the writers in list order. A
 * failing writer is reported on standard error and does not stop the others.
 */
#include "vevuzezu/log/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "vevuzezu/log/json_line.hpp"
#include "vevuzezu/log/time_format.hpp"

namespace vevuzezu::log {

Logger::Logger(std::vector<std::shared_ptr<Writer>> writers, Clock clock)
    : writers_(std::move(writers)), clock_(std::move(clock)) {
  // Calling an empty std::function would throw, so emit() relies on this default.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::log(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  emit(level, message);
}

void Logger::emit(Level level, std::string_view message) const {
  const std::string line = formatLine(level, formatRfc3339Local(clock_()), message);
  for (const auto& writer : writers_) {
    // Null entries in the list are tolerated here and in closeWriters().
    if (!writer) continue;
    if (Status st = writer->writeLine(line); !st) {
      // One call, so that notices of concurrent threads do not interleave.
      std::fprintf(stderr, "logger: could not write log line: %s\n", st.error().what().c_str());
    }
  }
}

void Logger::fatal(std::string_view m) const {
  // Logged before closing, so that a queueing writer still ships this line.
  log(Level::fatal, m);
  closeWriters();
  std::_Exit(1);
}

void Logger::closeWriters() const {
  for (const auto& writer : writers_) {
    if (writer) writer->close();
  }
  std::cout.flush();
  std::cerr.flush();
  // _Exit need not flush C streams, so it is done here.
  std::fflush(nullptr);
}

}  // namespace vevuzezu::log
