// Pools sized per core count the cores the process may run on: a server confined to one
// core of a large machine used to start threads for every core of it.

#include "vevuzezu/usable_cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

// Confines the calling thread to the first `n` cores of its mask for its lifetime.
class Confined {
 public:
  explicit Confined(int n) {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    }
    ok_ = ::sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~Confined() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  Confined(const Confined&) = delete;
  Confined& operator=(const Confined&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(UsableCores, CountsTheAffinityNotTheMachine) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(vevuzezu::usableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
  {
    const Confined one(1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(vevuzezu::usableCores(), 1u);
  }
  if (CPU_COUNT(&all) >= 2) {
    const Confined two(2);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(vevuzezu::usableCores(), 2u);
  }
}

}  // namespace
