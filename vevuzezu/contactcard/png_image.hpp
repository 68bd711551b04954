#pragma once
// Encoding 8-bit pictures as PNG in memory, with libpng's default compression.

#include <cstdint>
#include <string>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// A picture of width × height pixels, rows top to bottom, `channels` bytes a pixel:
// 1 for grey, 3 for red, green, blue (opaque, so no alpha channel is written).
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 1;
  std::vector<uint8_t> pixels;  // width * height * channels bytes
};

// The PNG file's bytes, or libpng's error text.
Result<std::string> encodePng(const Picture& picture);

}  // namespace vevuzezu
