#pragma once
// Whether a store refuses writes for memory, read from its INFO memory section. This is
// right while the store is idle too (unlike remembering the last OOM reply seen): a store
// that holds more than its `maxmemory` and may not evict what it holds refuses the next
// write.

#include <cstdint>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

struct StoreMemory {
  std::int64_t used = 0;       // used_memory less mem_not_counted_for_evict, as the store
                               // counts it against maxmemory
  std::int64_t maxMemory = 0;  // 0: no limit
  std::string policy;          // maxmemory_policy

  // Over its limit with a policy that evicts nothing it could need to: noeviction, or a
  // volatile-* policy (only keys with an expiry go, and once none is left it refuses as
  // noeviction does). An allkeys-* store makes room on the next write instead.
  bool refusesWrites() const noexcept {
    return maxMemory > 0 && used > maxMemory && !policy.starts_with("allkeys-");
  }
};

// Reads the reply of INFO memory ("field:value" lines). Fails when used_memory or
// maxmemory is missing or not a number.
Result<StoreMemory> parseMemoryInfo(std::string_view info);

}  // namespace vevuzezu::server
