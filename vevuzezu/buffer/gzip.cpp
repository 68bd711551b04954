#include "vevuzezu/buffer/gzip.hpp"

#include <zlib.h>

#include <cstring>
#include <limits>

namespace vevuzezu {
namespace {

// Adding 16 to the window bits selects the gzip wrapper; inflate then refuses data in the plain
// zlib format.
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;              // zlib's default
constexpr int kOsUnknown = 255;

// zlib leaves `msg` null for some failures; the generic text for the code stands in then.
Error zlibError(const char* op, int code, const z_stream& zs) {
  std::string text = std::string("gzip: ") + op + ": ";
  text += zs.msg != nullptr ? zs.msg : zError(code);
  return Error(text);
}

// Owns a z_stream for deflate or inflate; ends it on every way out.
class ZStream {
 public:
  enum class Kind { deflate, inflate };
  explicit ZStream(Kind kind) : kind_(kind) { std::memset(&zs_, 0, sizeof zs_); }
  ~ZStream() {
    if (!started_) return;
    if (kind_ == Kind::deflate) {
      deflateEnd(&zs_);
    } else {
      inflateEnd(&zs_);
    }
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  z_stream* get() { return &zs_; }
  // To be called once init has succeeded; until then the destructor leaves the stream alone.
  void started() { started_ = true; }

 private:
  Kind kind_;
  z_stream zs_;
  bool started_ = false;
};

}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
  if (data.size() > std::numeric_limits<uInt>::max()) {
    return Error("gzip: input too large");
  }
  ZStream stream(ZStream::Kind::deflate);
  z_stream& zs = *stream.get();
  int rc = deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("init", rc, zs);
  stream.started();

  // The extra flags byte (2, "slowest algorithm") follows from the level; zlib writes it.
  gz_header header;
  std::memset(&header, 0, sizeof header);
  header.time = 0;
  header.os = kOsUnknown;
  rc = deflateSetHeader(&zs, &header);
  if (rc != Z_OK) return zlibError("set header", rc, zs);

  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) return zlibError("write", rc == Z_OK ? Z_BUF_ERROR : rc, zs);
  out.resize(zs.total_out);
  return out;
}

Result<std::string> gzipDecompress(std::string_view data, size_t maxSize) {
  if (data.size() > std::numeric_limits<uInt>::max()) {
    return Error("gzip: input too large");
  }
  ZStream stream(ZStream::Kind::inflate);
  z_stream& zs = *stream.get();
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return zlibError("init", rc, zs);
  stream.started();

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      if (rc == Z_BUF_ERROR) return Error("gzip: unexpected end of data");
      return zlibError("read", rc, zs);
    }
    const size_t got = sizeof chunk - zs.avail_out;
    if (out.size() + got > maxSize) {
      return Error("gzip: data inflates past " + std::to_string(maxSize) + " bytes");
    }
    out.append(chunk, got);
    if (rc == Z_OK && zs.avail_in == 0 && got == 0) {
      return Error("gzip: unexpected end of data");
    }
  } while (rc != Z_STREAM_END);
  if (zs.avail_in != 0) return Error("gzip: trailing data after the compressed stream");
  return out;
}

}  // namespace vevuzezu
