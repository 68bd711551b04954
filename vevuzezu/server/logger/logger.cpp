#include "vevuzezu/server/logger/logger.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "vevuzezu/log/console_writer.hpp"

namespace vevuzezu::server {
namespace {

// Every logger ever installed stays alive until the process ends, so a reference handed
// out by logger() never dangles, even if a caller logs while start-up swaps the logger.
struct Installed {
  std::mutex mu;
  std::vector<std::shared_ptr<const log::Logger>> all;
};

Installed& installed() {
  static auto* state = new Installed;  // never destroyed: logging may outlive main()
  return *state;
}

std::atomic<const log::Logger*> gCurrent{nullptr};

const log::Logger& consoleOnly() {
  static const auto* fallback =
      new log::Logger({log::ConsoleWriter::standardOutput()});  // never destroyed, as above
  return *fallback;
}

}  // namespace

void setLogger(std::shared_ptr<const log::Logger> logger) {
  if (!logger) return;
  Installed& state = installed();
  std::lock_guard lock(state.mu);
  state.all.push_back(logger);
  gCurrent.store(logger.get(), std::memory_order_release);
}

const log::Logger& logger() {
  const log::Logger* current = gCurrent.load(std::memory_order_acquire);
  return current != nullptr ? *current : consoleOnly();
}

}  // namespace vevuzezu::server
