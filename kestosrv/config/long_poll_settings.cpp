#include "kestosrv/config/long_poll_settings.hpp"

#include <algorithm>
#include <cstdint>

#include "kestosrv/config/schema.hpp"
#include "kestosrv/http/connection_limit.hpp"

namespace kestosrv::config {

std::size_t readMaxLongPolls(const Config& config) {
  const auto v = readInt(config, intSetting("maxlongpolls"));
  if (v != 0) return static_cast<std::size_t>(v);
  // Every waiting poll holds a connection: leave some for the requests that do not wait.
  return std::max<std::size_t>(http::defaultConnectionLimit() / 10 * 9, 1);
}

std::size_t readMaxLongPollBytes(const Config& config) {
  return static_cast<std::size_t>(readInt(config, intSetting("maxlongpollbytes")));
}

std::chrono::seconds readDrainTime(const Config& config) {
  return std::chrono::seconds(readInt(config, intSetting("draintime")));
}

}  // namespace kestosrv::config
