#include "vevuzezu/contactcard/contact_card.hpp"

#include <algorithm>
#include <cstdio>

#include "vevuzezu/buffer/buffer_split.hpp"
#include "vevuzezu/buffer/file_io.hpp"
#include "vevuzezu/contactcard/png_image.hpp"
#include "vevuzezu/contactcard/qr_code.hpp"
#include "vevuzezu/contactcard/wire_form.hpp"
#include "vevuzezu/servercard/server_card.hpp"

namespace vevuzezu {
namespace {

constexpr mode_t kCardFileMode = 0600;

}  // namespace

void AddUrls(ContactCard& card, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) *card.add_pull_servers() = ServerFromUrl(url);
}

Result<std::string> serialize(const ContactCard& card) { return serializeMessage(card); }

Result<std::string> compress(const ContactCard& card) { return compressMessage(card); }

Result<std::vector<std::string>> Split(const ContactCard& card, uint8_t parts) {
  auto compressed = compress(card);
  if (!compressed) return std::move(compressed).error();
  return BufferSplit(*compressed, parts);
}

Status writeCompressed(const ContactCard& card, const std::string& filename) {
  auto compressed = compress(card);
  if (!compressed) return std::move(compressed).error();
  return writeFile(filename, *compressed, kCardFileMode);
}

Status WriteQr(const ContactCard& card, const std::string& filename) {
  auto compressed = compress(card);
  if (!compressed) return std::move(compressed).error();
  return writeQrFile(filename, *compressed, kCardFileMode);
}

// Counts r up to the integer root in whole numbers, so no floating-point rounding can make the
// picture too small. For n = 300, q is 100 and r stops at 10: side 11, room for 363 bytes. For
// 299, q is 99 and r is 9: side 10, room for 300.
uint32_t cardPictureSide(size_t n) {
  // Integer square root of n / 3: floor(sqrt(x)) equals floor(sqrt(floor(x))).
  const size_t q = n / 3;
  size_t r = 0;
  while ((r + 1) * (r + 1) <= q) ++r;
  return static_cast<uint32_t>(r + 1);
}

Status WritePng(const ContactCard& card, const std::string& filename) {
  auto wire = serialize(card);
  if (!wire) return std::move(wire).error();
  const uint32_t side = cardPictureSide(wire->size());
  std::fprintf(stderr, "%u\n", side);

  Picture pic;
  pic.width = pic.height = side;
  pic.channels = 3;
  pic.pixels.assign(static_cast<size_t>(side) * side * 3, 0);
  std::copy(wire->begin(), wire->end(), pic.pixels.begin());
  // Encoded in memory first: a picture that cannot be encoded leaves no file behind.
  auto png = encodePng(pic);
  if (!png) return std::move(png).error();
  return writeFile(filename, *png, kCardFileMode);
}

}  // namespace vevuzezu
