#pragma once
// Formats commands as RESP, binary-safe: every argument travels byte for byte, zero
// bytes included.

#include <string>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

// Fails for an empty argument list (no command name).
Result<std::string> formatCommand(const std::vector<std::string>& args);

// The same, appended to `out` (a pipeline's commands back to back in one buffer); on
// failure `out` is left as it was.
Status appendCommand(std::string& out, const std::vector<std::string>& args);

}  // namespace vevuzezu::server
