#include "kestosrv/startup/heap_trimmer.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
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

std::uint64_t HeapTrimmer::trims() const {
  const std::lock_guard lock(mutex_);
  return trims_;
}

void HeapTrimmer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Wakes early only for the stop.
    wake_.wait_for(lock, stop, options_.period, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    look();
    lock.lock();
  }
}

void HeapTrimmer::look() {
  const auto now = readResident_();
  if (!now) return;
  {
    const std::lock_guard lock(mutex_);
    if (!baseline_) {
      baseline_ = now;
      return;
    }
    // Within the slack of what the last trim left: nothing new to return. A fall beyond
    // it is a look too: large blocks went back on their own, and what the same requests
    // freed in smaller pieces may still be held.
    const auto moved = *now > *baseline_ ? *now - *baseline_ : *baseline_ - *now;
    if (moved <= options_.slack) return;
  }
  trim_();
  const auto after = readResident_();
  const std::lock_guard lock(mutex_);
  ++trims_;
  // What could not be returned is live: changes are measured from here on.
  baseline_ = after ? after : now;
}

}  // namespace kestosrv::startup
