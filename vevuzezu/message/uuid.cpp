#include "vevuzezu/message/uuid.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vevuzezu {
namespace {

void ensureSodium() {
  // sodium_init is thread-safe and idempotent; a static makes it run once per process.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: cannot initialise the random source\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

std::string newUuidV4() {
  ensureSodium();
  uint8_t b[16];
  randombytes_buf(b, sizeof b);                       // aborts by itself if the system source fails
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace vevuzezu
