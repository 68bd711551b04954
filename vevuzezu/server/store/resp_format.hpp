#pragma once
// Formats one command as RESP, binary-safe: every argument travels byte for byte, zero
// bytes included.

#include <string>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

// Fails for an empty argument list (no command name).
Result<std::string> formatCommand(const std::vector<std::string>& args);

}  // namespace vevuzezu::server
