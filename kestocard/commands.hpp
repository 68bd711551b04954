#pragma once
// What kestocard does for each command. Returns the process's exit status.

#include "kestocard/cli.hpp"

namespace kestocard {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int run(const Options& opt);

}  // namespace kestocard
