#pragma once
// Drawing bytes as a QR Code picture: byte mode, error-correction level L, the smallest
// version that holds the content and the mask with the lowest penalty, on a 512 × 512
// 8-bit greyscale picture. Each module is 512 / (m + 8) pixels square for a symbol of m
// modules (so at least a 4-module quiet zone remains), and the symbol is centred.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vevuzezu/contactcard/png_image.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

inline constexpr uint32_t kQrPictureSide = 512;
// What the largest symbol (version 40) holds in byte mode at level L.
inline constexpr size_t kQrMaxBytes = 2953;

// The picture of the symbol for `content`, or the encoder's error (content too long).
Result<Picture> qrPicture(std::string_view content);

// Encodes `content` and only then creates `path` (permission `mode` less the umask, or
// truncated if it exists) and writes the PNG: content that does not fit creates no file.
Status writeQrFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vevuzezu
