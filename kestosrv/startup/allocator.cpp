#include "kestosrv/startup/allocator.hpp"

#include <malloc.h>

namespace kestosrv::startup {

AllocatorTuning tuneAllocator(std::string_view tunables) {
  if (tunables.find("glibc.malloc.") != std::string_view::npos) return AllocatorTuning::leftAlone;
  // Setting either value also ends glibc's habit of raising both whenever a large block
  // is freed, so what is set here is what holds.
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) != 1 ||
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) != 1) {
    return AllocatorTuning::refused;
  }
  return AllocatorTuning::applied;
}

}  // namespace kestosrv::startup
