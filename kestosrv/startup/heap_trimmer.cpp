#include "kestosrv/startup/heap_trimmer.hpp"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

namespace kestosrv::startup {

std::optional<std::size_t> residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return std::nullopt;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (read != 2) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page);
}

HeapTrimmer::HeapTrimmer(Options options, ReadResident readResident, Trim trim)
    : options_(options),
      readResident_(std::move(readResident)),
      trim_(std::move(trim)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

HeapTrimmer::HeapTrimmer(Options options)
    : HeapTrimmer(options, residentBytes, [] { (void)::malloc_trim(0); }) {}

HeapTrimmer::~HeapTrimmer() {
  thread_.request_stop();
  thread_.join();
}

void HeapTrimmer::run(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Wakes early only for the stop.
  while (!wake.wait_for(lock, stop, options_.period, [&stop] { return stop.stop_requested(); })) {
    look();
  }
}

void HeapTrimmer::look() {
  const auto now = readResident_();
  if (!now) return;
  if (!baseline_) {
    baseline_ = now;
    return;
  }
  // Within the slack of what the last trim left: nothing new to return. A fall beyond it
  // is a look too: large blocks went back on their own, and what the same requests freed
  // in smaller pieces may still be held.
  const auto moved = *now > *baseline_ ? *now - *baseline_ : *baseline_ - *now;
  if (moved <= options_.slack) return;
  trim_();
  ++trims_;
  // What could not be returned is live: changes are measured from here on.
  const auto after = readResident_();
  baseline_ = after ? after : now;
}

}  // namespace kestosrv::startup
