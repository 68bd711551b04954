#pragma once
// AES key wrap (RFC 3394, its default initial value), as RFC 6637 wraps a session key for
// an ECDH recipient.
//
// OpenSSL 3.0's own AES-WRAP runs on its table-based AES, never on the processor's AES
// instructions: about 4.5 us a wrap, a quarter of an envelope's cost outside its
// public-key operations, and table lookups indexed by key octets. The same rounds here go
// through OpenSSL's AES in ECB mode, which takes the AES instructions where there are any.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vevuzezu::pgp {

// Wraps `in` (whole 64-bit blocks, at least two) under `kek` (16, 24 or 32 octets) into
// `out`, which takes in.size() + 8 octets. False only for sizes outside those or a failed
// primitive.
bool aesKeyWrap(std::span<const uint8_t> kek, std::span<const uint8_t> in, uint8_t* out);

// Unwraps `in` (whole 64-bit blocks, at least three) into `out`, which takes in.size() - 8
// octets. False when the integrity check fails (judged in constant time), for sizes
// outside those, or for a failed primitive; `out` then holds no key the caller may use.
bool aesKeyUnwrap(std::span<const uint8_t> kek, std::span<const uint8_t> in, uint8_t* out);

}  // namespace vevuzezu::pgp
