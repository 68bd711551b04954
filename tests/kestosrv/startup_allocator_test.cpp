// The heap settings start-up applies. With glibc's defaults a burst of freed memory goes
// back to the kernel at once, so the next request faults in and zeroes fresh pages again;
// with the settings applied it stays with the process. An operator's own GLIBC_TUNABLES
// malloc settings are left in force. The heap trimmer returns what a burst left behind,
// once, and leaves a heap that holds still alone.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "kestosrv/startup/allocator.hpp"
#include "kestosrv/startup/heap_trimmer.hpp"
#include "tests/support/wait.hpp"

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

// A stand-in heap: the resident size a test sets, and a trim that brings it down to what
// is live.
struct FakeHeap {
  std::atomic<std::size_t> resident{0};
  std::atomic<std::size_t> live{0};
  std::atomic<int> looks{0};

  HeapTrimmer start() {
    return HeapTrimmer(
        {std::chrono::milliseconds(2), kSlack},
        [this]() -> std::optional<std::size_t> {
          ++looks;
          return resident.load();
        },
        [this] { resident = live.load(); });
  }
  // Lets the trimmer look several more times.
  void settle() {
    const int from = looks.load();
    ASSERT_TRUE(kestotest::waitUntil([&] { return looks.load() >= from + 6; }));
  }
  static constexpr std::size_t kSlack = std::size_t{1} << 20;
};

TEST(HeapTrimmer, TrimsOnceAfterTheResidentSizeMovedBeyondItsSlack) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::size_t next;  // the resident size once the first reading was taken (40 MiB)
    int trims;
  };
  const Case cases[] = {
      {"holds still", 40 * kMiB, 0},
      {"moves within the slack", 40 * kMiB + kMiB / 2, 0},
      {"grows by a burst", 52 * kMiB, 1},
      // Large blocks unmapped on their own; the smaller pieces freed with them are not.
      {"falls as large blocks go back", 30 * kMiB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHeap heap;
    heap.resident = 40 * kMiB;
    heap.live = 28 * kMiB;
    auto trimmer = heap.start();
    heap.settle();
    heap.resident = c.next;
    heap.settle();
    EXPECT_EQ(trimmer.trims(), static_cast<std::uint64_t>(c.trims));
    // What stays after a trim is live: more looks at the same heap trim nothing more.
    heap.settle();
    EXPECT_EQ(trimmer.trims(), static_cast<std::uint64_t>(c.trims));
    EXPECT_EQ(heap.resident.load(), c.trims > 0 ? heap.live.load() : c.next);
  }
}

}  // namespace
}  // namespace kestosrv::startup
