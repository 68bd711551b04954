#pragma once
// Gives a burst of freed heap memory back to the kernel. The allocator settings
// (allocator.hpp) let each arena keep some free memory so that steady load does not pay
// for returning and faulting in pages on every request; what a rare large request leaves
// behind (decompressing megabytes, say) is freed in pieces below the mmap threshold and
// stays resident, spread over the arenas, until something trims them. A thread of its own
// reads the process's resident size now and then and trims the heap once that size has
// moved by more than a slack since the last trim: steady load, whose resident size holds
// still, is not trimmed, and an idle server is trimmed once, not again and again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

namespace kestosrv::startup {

class HeapTrimmer {
 public:
  // Resident bytes of the process, nullopt when unreadable (such a look does nothing).
  using ReadResident = std::function<std::optional<std::size_t>()>;
  // Hands free memory back; the count of bytes it returned is not needed.
  using Trim = std::function<void()>;

  struct Options {
    std::chrono::milliseconds period{2000};
    // How far the resident size may move from the last trimmed (or first) reading before
    // the next look trims.
    std::size_t slack = std::size_t{1} << 20;
  };

  // Looks every `period` on a thread of its own until destroyed.
  HeapTrimmer(Options options, ReadResident readResident, Trim trim);
  // The process's own: /proc/self/statm and malloc_trim.
  explicit HeapTrimmer(Options options);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  std::uint64_t trims() const { return trims_.load(); }

 private:
  void run(std::stop_token stop);
  void look();

  Options options_;
  ReadResident readResident_;
  Trim trim_;
  std::optional<std::size_t> baseline_;  // the resident size after the last trim; its thread's
  std::atomic<std::uint64_t> trims_{0};
  std::jthread thread_;  // last: started once the rest is built
};

// Resident bytes of this process from /proc/self/statm.
std::optional<std::size_t> residentBytes();

}  // namespace kestosrv::startup
