#include "tests/support/cpu_affinity.hpp"

namespace kestotest {

int usableCoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

ConfinedToCores::ConfinedToCores(int n) {
  CPU_ZERO(&saved_);
  if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &saved_)) {
      CPU_SET(cpu, &fewer);
      ++taken;
    }
  }
  ok_ = CPU_COUNT(&fewer) == n && ::sched_setaffinity(0, sizeof fewer, &fewer) == 0;
}

ConfinedToCores::~ConfinedToCores() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

}  // namespace kestotest
