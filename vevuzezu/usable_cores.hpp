#pragma once
// The cores this process may run on: its CPU affinity (the cpuset of a container, of
// taskset or of a systemd unit's CPUAffinity), not every core of the machine, which is what
// std::thread::hardware_concurrency() counts. Thread pools sized per core use this, so that
// a server confined to two cores of a large machine starts threads for two, not for all.

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vevuzezu {

inline unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vevuzezu
