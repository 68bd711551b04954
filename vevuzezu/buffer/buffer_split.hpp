#pragma once
// Cutting a byte buffer into numbered packets, for instance to spread a compressed
// contact card over several QR codes. The receiver puts the packets back in order by
// their first byte; packet 0 also says how many there are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// The smaller of two signed integers.
constexpr int64_t min(int64_t a, int64_t b) { return a < b ? a : b; }

// Splits `buffer` into exactly `parts` packets. Packet 0 starts with the two bytes 0 and
// `parts`, packet k > 0 with the one byte k; each is followed by its share of the buffer,
// cut in order with a stride of len / parts + 1. Packets whose share would start past the
// end keep only their header (always the last one when `parts` divides the length).
// Fails when the buffer is shorter than `parts`, and for zero parts.
Result<std::vector<std::string>> BufferSplit(std::string_view buffer, uint8_t parts);

}  // namespace vevuzezu
