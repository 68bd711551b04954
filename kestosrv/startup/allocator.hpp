#pragma once
// The heap settings of the process. glibc's malloc by default hands freed memory back to
// the kernel as soon as 128 KiB lie free at the top of an arena, and gives every block of
// 128 KiB or more pages of its own. One request can free more than that, so under load
// each request paid for madvise/brk, the TLB shoot-downs they cause, and the page faults
// and zeroing of the next request's fresh pages. Measured under bench_load: about 13 page
// faults and 2.6 madvise calls per request through the RNP envelope, and 5 page faults
// per request storing 64 KiB messages; under 0.5 with the settings below.

#include <cstddef>
#include <string_view>

namespace kestosrv::startup {

// Free memory an arena keeps instead of returning it to the kernel. Bounds what an idle
// server holds beyond its live data: this much per arena (one per serving thread at most).
inline constexpr std::size_t kTrimThreshold = 4u << 20;
// Blocks of this size and larger get pages of their own, returned as soon as they are
// freed (large request bodies); kept below kTrimThreshold so that freeing one never
// leaves enough at the top of an arena to trim.
inline constexpr std::size_t kMmapThreshold = 1u << 20;

enum class AllocatorTuning {
  applied,    // the settings above are in force
  leftAlone,  // GLIBC_TUNABLES names malloc settings: the operator's choice stands
  refused,    // mallopt refused a setting; glibc's defaults remain
};

// Applies the settings unless `tunables` (the GLIBC_TUNABLES value, empty when unset)
// already sets malloc parameters. Call first thing in main, before any thread starts:
// glibc reads these settings without a lock.
AllocatorTuning tuneAllocator(std::string_view tunables);

}  // namespace kestosrv::startup
