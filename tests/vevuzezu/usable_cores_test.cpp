// Pools sized per core count the cores the process may run on: a server confined to one
// core of a large machine used to start threads for every core of it.

#include "vevuzezu/usable_cores.hpp"

#include <gtest/gtest.h>

#include "tests/support/cpu_affinity.hpp"

namespace {

using kestotest::ConfinedToCores;

TEST(UsableCores, CountsTheAffinityNotTheMachine) {
  const int all = kestotest::usableCoreCount();
  ASSERT_GT(all, 0);
  EXPECT_EQ(vevuzezu::usableCores(), static_cast<unsigned>(all));
  {
    const ConfinedToCores one(1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(vevuzezu::usableCores(), 1u);
  }
  if (all >= 2) {
    const ConfinedToCores two(2);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(vevuzezu::usableCores(), 2u);
  }
  EXPECT_EQ(vevuzezu::usableCores(), static_cast<unsigned>(all));
}

}  // namespace
