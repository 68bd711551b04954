#pragma once
// Key text: the standard base64 encoding of binary key octets.

#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// Standard alphabet, "=" padding, no line breaks.
std::string encodeKeyText(std::string_view octets);

// Strict decoding: CR and LF are skipped, any other byte outside the alphabet, or
// misplaced padding, is an error.
Result<std::string> decodeKeyText(std::string_view text);

}  // namespace vevuzezu
