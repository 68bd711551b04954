#include <atomic>

#include "vevuzezu/log/logger.hpp"

namespace vevuzezu::log {
namespace {

// Written once during start-up and read on every logging call; relaxed ordering is enough
// because nothing else is published through it.
std::atomic<Level> gThreshold{Level::trace};

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::trace:
      return "trace";
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
    case Level::panic:
      return "panic";
    case Level::disabled:
      return "disabled";
  }
  return "";
}

void setThreshold(Level level) { gThreshold.store(level, std::memory_order_relaxed); }

Level threshold() { return gThreshold.load(std::memory_order_relaxed); }

}  // namespace vevuzezu::log
