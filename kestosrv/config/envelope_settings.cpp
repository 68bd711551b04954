#include "kestosrv/config/envelope_settings.hpp"

#include "vevuzezu/asymcrypt/key_bounds.hpp"

namespace kestosrv::config {

std::uint64_t plaintextLimitSetting(const Config& config, std::uint64_t bodyLimit) {
  const auto limit = config.getInt64(kPlaintextLimitKey, 0);
  return limit > 0 ? static_cast<std::uint64_t>(limit) : bodyLimit;
}

std::uint64_t keyTextLimitSetting(const Config& config) {
  const auto limit = config.getInt64(kKeyTextLimitKey, 0);
  return limit > 0 ? static_cast<std::uint64_t>(limit) : vevuzezu::kDefaultKeyTextLimit;
}

}  // namespace kestosrv::config
