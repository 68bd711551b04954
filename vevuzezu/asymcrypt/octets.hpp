#pragma once
// Reading octets of the wire form: one definition for every packet reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vevuzezu::pgp {

// The octet at `i` of `s`, unsigned. The caller has checked the bounds.
inline uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The big-endian number in the `n` octets from `pos` (n <= 4; bounds checked by the caller).
inline uint32_t bigEndian(std::string_view s, size_t pos, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | at(s, pos + i);
  return v;
}

}  // namespace vevuzezu::pgp
