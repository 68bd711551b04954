#pragma once
// Helpers shared by the card, payload and kestocard tests: a scratch folder, whole-file
// reads, PNG pictures read back with libpng, and an independent QR reader (zbarimg).

#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace cardtest {

using kestotest::readAll;
using kestotest::TempDir;

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

inline mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Runs `command` through the shell; returns its exit status (-1 if it did not exit).
inline int run(const std::string& command) {
  int rc = std::system(command.c_str());
  return (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
}

// The raw bytes of the one QR code in the picture, read by zbar; nullopt if none.
inline std::optional<std::string> decodeQr(const std::string& png, const TempDir& dir) {
  const std::string out = dir.file("zbar.out");
  if (run("zbarimg --raw -q -Sbinary '" + png + "' > '" + out + "' 2>/dev/null") != 0) {
    return std::nullopt;
  }
  return readAll(out);
}

// Decompresses with the gzip program, a reader independent of our zlib use.
inline std::optional<std::string> gunzipWithTool(const std::string& gz, const TempDir& dir) {
  const std::string out = dir.file("gunzip.out");
  if (run("gzip -dc < '" + gz + "' > '" + out + "' 2>/dev/null") != 0) return std::nullopt;
  return readAll(out);
}

struct PngPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;  // PNG_FORMAT_* as stored in the file
  std::vector<uint8_t> pixels;
  uint32_t channels() const { return PNG_IMAGE_PIXEL_CHANNELS(format); }
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * channels();
  }
};

// Reads a PNG in the format it was stored in (grey, RGB, with or without alpha).
inline std::optional<PngPixels> readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  PngPixels out;
  out.width = image.width;
  out.height = image.height;
  out.format = image.format;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace cardtest
