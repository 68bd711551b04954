/*
 * Encodes bytes as a QR code and paints it into a square grey picture, which writeQrFile turns
 * into a PNG file. The file is opened last, so content that cannot be encoded leaves an existing
 * file untouched.
 */
#include "vevuzezu/contactcard/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "vevuzezu/buffer/file_io.hpp"

namespace vevuzezu {
namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

}  // namespace

Result<Picture> qrPicture(std::string_view content) {
  if (content.size() > kQrMaxBytes) {
    // libqrencode would say the same through errno; saying it here names the limit.
    return Error("qr: content too long to encode (" + std::to_string(content.size()) +
                 " bytes, at most " + std::to_string(kQrMaxBytes) + " at level L)");
  }
  // Version 0 lets the encoder pick the smallest version; it also picks the best mask.
  errno = 0;
  QrPtr code(QRcode_encodeData(static_cast<int>(content.size()),
                               reinterpret_cast<const unsigned char*>(content.data()), 0,
                               QR_ECLEVEL_L));
  if (!code) {
    return Error(std::string("qr: cannot encode: ") +
                 (errno != 0 ? std::strerror(errno) : "unknown error"));
  }

  const auto modules = static_cast<uint32_t>(code->width);
  // The extra 8 modules reserve a light border of at least 4 on each side. With a side of 512, a
  // code of 21 modules gets 512 / 29 = 17 pixels a module and a margin of (512 - 357) / 2 = 77.
  const uint32_t moduleSize = kQrPictureSide / (modules + 8);
  const uint32_t margin = (kQrPictureSide - modules * moduleSize) / 2;
  Picture pic;
  pic.width = pic.height = kQrPictureSide;
  pic.channels = 1;
  pic.pixels.assign(static_cast<size_t>(kQrPictureSide) * kQrPictureSide, 255);
  for (uint32_t row = 0; row < modules; ++row) {
    for (uint32_t col = 0; col < modules; ++col) {
      if ((code->data[row * modules + col] & 1) == 0) continue;  // bit 0: dark module
      // Paints one dark module as moduleSize runs of black pixels; light modules keep the 255
      // background.
      for (uint32_t y = 0; y < moduleSize; ++y) {
        uint8_t* line =
            pic.pixels.data() + static_cast<size_t>(margin + row * moduleSize + y) * kQrPictureSide;
        std::memset(line + margin + col * moduleSize, 0, moduleSize);
      }
    }
  }
  return pic;
}

Status writeQrFile(const std::string& path, std::string_view content, mode_t mode) {
  auto pic = qrPicture(content);
  if (!pic) return std::move(pic).error();
  auto png = encodePng(*pic);
  if (!png) return std::move(png).error();
  return writeFile(path, *png, mode);
}

}  // namespace vevuzezu
