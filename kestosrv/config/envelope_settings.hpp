#pragma once
// The settings that bound what a request's envelope may hold:
//
//   plaintextlimit  octets of a request's plaintext, decrypted and decompressed
//                   (default: the body limit)
//   keytextlimit    octets of the text of a request's keys, the signer's and the reply
//                   key (default 16 KiB)
//
// A compressed request may expand far beyond its body; beyond this bound it is refused
// like an envelope that does not open, without the expansion being held. A key beyond
// its text limit, or beyond the fixed counts of parts of vevuzezu/asymcrypt/key_bounds.hpp,
// refuses the request before any signature is verified. A value that is missing, not an
// integer or not positive gives the default.

#include <cstdint>
#include <string_view>

#include "kestosrv/config/config.hpp"

namespace kestosrv::config {

inline constexpr std::string_view kPlaintextLimitKey = "plaintextlimit";
inline constexpr std::string_view kKeyTextLimitKey = "keytextlimit";

std::uint64_t plaintextLimitSetting(const Config& config, std::uint64_t bodyLimit);
std::uint64_t keyTextLimitSetting(const Config& config);

}  // namespace kestosrv::config
