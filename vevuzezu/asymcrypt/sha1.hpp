#pragma once
// SHA-1, for the one place OpenPGP still requires it: the version 4 key fingerprint.
// Never use it where collision resistance matters.

#include <array>
#include <cstdint>
#include <string_view>

namespace vevuzezu::pgp {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest sha1(std::string_view data);

}  // namespace vevuzezu::pgp
