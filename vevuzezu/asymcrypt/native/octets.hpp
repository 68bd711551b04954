#pragma once
// Reading octets of the wire form, and the curve identifiers of the native profile: one
// definition for every reader of the native path.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vevuzezu::pgp {

inline constexpr std::string_view kOidEd25519{"\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01", 9};
inline constexpr std::string_view kOidCurve25519{"\x2B\x06\x01\x04\x01\x97\x55\x01\x05\x01", 10};

// The octet at `i` of `s`, unsigned. The caller has checked the bounds.
inline uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The big-endian number in the `n` octets from `pos` (n <= 4; bounds checked by the caller).
inline uint32_t bigEndian(std::string_view s, size_t pos, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | at(s, pos + i);
  return v;
}

}  // namespace vevuzezu::pgp
