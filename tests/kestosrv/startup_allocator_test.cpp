// The heap settings start-up applies. With glibc's defaults a burst of freed memory goes
// back to the kernel at once, so the next request faults in and zeroes fresh pages again;
// with the settings applied it stays with the process. An operator's own GLIBC_TUNABLES
// malloc settings are left in force.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <vector>

#include "kestosrv/startup/allocator.hpp"

namespace kestosrv::startup {
namespace {

// Blocks pass through here so that the compiler cannot drop an allocation whose memory
// is never read.
void* volatile escape = nullptr;

// Allocates `total` bytes in 1 KiB blocks on this thread (the main arena), touches them,
// frees them all, and returns how many bytes the arena gave back to the kernel.
std::size_t releasedAfterBurst(std::size_t total) {
  std::vector<void*> blocks;
  for (std::size_t n = 0; n < total; n += 1024) {
    blocks.push_back(std::malloc(1024));
    std::memset(blocks.back(), 1, 1024);
    escape = blocks.back();
  }
  const std::size_t peak = mallinfo2().arena;
  // In allocation order: the last free joins the run of freed blocks to the top of the
  // heap, where trimming looks.
  for (void* p : blocks) std::free(p);
  const std::size_t after = mallinfo2().arena;
  return peak > after ? peak - after : 0;
}

// One process, glibc's defaults first (the control), then the settings: they cannot be
// taken back once applied.
TEST(AllocatorTuning, KeepsFreedMemoryUnlessTheOperatorSetMallocTunables) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces glibc's malloc: its settings do not apply";
#endif
  constexpr std::size_t kBurst = kTrimThreshold / 2;

  EXPECT_EQ(tuneAllocator("glibc.malloc.trim_threshold=131072"), AllocatorTuning::leftAlone);
  EXPECT_EQ(tuneAllocator("glibc.rtld.optional_static_tls=512:glibc.malloc.arena_max=2"),
            AllocatorTuning::leftAlone);
  EXPECT_GE(releasedAfterBurst(kBurst), kBurst / 4);

  ASSERT_EQ(tuneAllocator("glibc.rtld.optional_static_tls=512"), AllocatorTuning::applied);
  EXPECT_EQ(releasedAfterBurst(kBurst), 0u);
}

}  // namespace
}  // namespace kestosrv::startup
