#pragma once
// Confining the calling thread to some of the cores it may run on, for tests of what a
// process sizes by its cores. A process forked meanwhile inherits the confinement.

#include <sched.h>

namespace kestotest {

// The cores the calling thread may run on now.
int usableCoreCount();

// Confines the calling thread to the first `n` cores of its mask for its lifetime.
class ConfinedToCores {
 public:
  explicit ConfinedToCores(int n);
  ~ConfinedToCores();
  ConfinedToCores(const ConfinedToCores&) = delete;
  ConfinedToCores& operator=(const ConfinedToCores&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

}  // namespace kestotest
