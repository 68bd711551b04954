#pragma once

#include <string>
#include <string_view>

#include "vevuzezu/log/logger.hpp"

namespace vevuzezu::log {

// One log line: {"level":...,"time":...,"message":...} and a line feed, members in that
// order, "message" left out when empty.
std::string formatLine(Level level, std::string_view time, std::string_view message);

}  // namespace vevuzezu::log
