#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

std::int64_t readInt(const Config& config, const Setting& setting, std::int64_t fallback) {
  const auto v = config.getInt64(setting.key, fallback);
  return v >= setting.min && v <= setting.max ? v : fallback;
}

}  // namespace kestosrv::config
