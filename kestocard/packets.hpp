#pragma once
// Putting packets made by BufferSplit back together.

#include <string>
#include <vector>

#include "vevuzezu/result.hpp"

namespace kestocard {

// Joins packets given in any order: packet 0 (header 0, P) says how many there are, every
// other packet starts with its number, and each number from 0 to P - 1 must appear once.
vevuzezu::Result<std::string> joinPackets(const std::vector<std::string>& packets);

}  // namespace kestocard
