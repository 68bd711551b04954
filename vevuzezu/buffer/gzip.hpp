#pragma once
// The gzip form used for cards and invitation payloads: level 9 and a header that says
// nothing about the machine or the moment (no name, no comment, modification time 0,
// operating system 255), so the same input always gives the same bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// Compresses `data` into one gzip member at the highest level.
Result<std::string> gzipCompress(std::string_view data);

// Decompresses one gzip member. Input that would inflate past `maxSize` bytes fails
// rather than exhausting memory; so do trailing bytes after the member.
Result<std::string> gzipDecompress(std::string_view data, size_t maxSize);

}  // namespace vevuzezu
