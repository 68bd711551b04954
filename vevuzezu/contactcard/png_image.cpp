/*
 * Encodes a grey or RGB picture as PNG in memory through libpng's simplified API. encodePng checks
 * the picture, describes it in a png_image held by PngImage, and runs the writer twice, first for
 * the size and then for the bytes.
 */
#include "vevuzezu/contactcard/png_image.hpp"

#include <png.h>

#include <cstring>

namespace vevuzezu {
namespace {

// Frees libpng's state of a simplified-API image on every way out.
class PngImage {
 public:
  PngImage() {
    std::memset(&image_, 0, sizeof image_);
    // libpng rejects an image whose version is not set, so this must follow the memset.
    image_.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image_); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
  png_image* get() { return &image_; }

 private:
  png_image image_;
};

Error pngError(png_image& image) { return Error(std::string("png: ") + image.message); }

}  // namespace

Result<std::string> encodePng(const Picture& picture) {
  if (picture.channels != 1 && picture.channels != 3) {
    return Error("png: unsupported number of channels " + std::to_string(picture.channels));
  }
  // libpng gets a bare pointer and reads as many bytes as the dimensions imply, so a shorter pixel
  // vector would be read past its end.
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() !=
          static_cast<size_t>(picture.width) * picture.height * picture.channels) {
    return Error("png: picture size does not match its pixels");
  }
  PngImage holder;
  png_image& image = *holder.get();
  image.width = picture.width;
  image.height = picture.height;
  image.format = picture.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  const auto stride = static_cast<png_int_32>(picture.width * picture.channels);

  // First pass asks for the size, second pass writes.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), stride,
                                 nullptr)) {
    return pngError(image);
  }
  std::string out(size, '\0');
  // `size` goes in as the room available and comes back as the bytes written, hence the resize
  // below.
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.pixels.data(), stride,
                                 nullptr)) {
    return pngError(image);
  }
  out.resize(size);
  return out;
}

}  // namespace vevuzezu
