#pragma once
// The package logger of the server side of the library. Start-up installs the program's
// logger here so that the router and its neighbours log through the same pipeline.
// Until then a console-only logger is in place.

#include <memory>

#include "vevuzezu/log/logger.hpp"

namespace vevuzezu::server {

// Must be called before any request is served; read without locks afterwards.
void setLogger(std::shared_ptr<const log::Logger> logger);
const log::Logger& logger();

}  // namespace vevuzezu::server
