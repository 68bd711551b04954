#pragma once
// The setting that bounds what a request's envelope may hold once opened:
//
//   plaintextlimit  octets of a request's plaintext, decrypted and decompressed
//                   (default: the body limit)
//
// A compressed request may expand far beyond its body; beyond this bound it is refused
// like an envelope that does not open, without the expansion being held. A value that is
// missing, not an integer or not positive gives the default.

#include <cstdint>
#include <string_view>

#include "kestosrv/config/config.hpp"

namespace kestosrv::config {

inline constexpr std::string_view kPlaintextLimitKey = "plaintextlimit";

std::uint64_t plaintextLimitSetting(const Config& config, std::uint64_t bodyLimit);

}  // namespace kestosrv::config
