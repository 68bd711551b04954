/*
 * Reads one integer, with 0 standing for missing, so that bodyLimit applies unless the setting is
 * positive.
 */
#include "kestosrv/config/envelope_settings.hpp"

namespace kestosrv::config {

std::uint64_t plaintextLimitSetting(const Config& config, std::uint64_t bodyLimit) {
  const auto limit = config.getInt64(kPlaintextLimitKey, 0);
  return limit > 0 ? static_cast<std::uint64_t>(limit) : bodyLimit;
}

}  // namespace kestosrv::config
