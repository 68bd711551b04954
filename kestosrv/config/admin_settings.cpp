#include "kestosrv/config/admin_settings.hpp"

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

std::optional<AdminAddress> readAdminAddress(const Config& config) {
  AdminAddress a;
  a.port = readText(config, textSetting("metricsport"));
  if (a.port.empty()) return std::nullopt;
  a.host = readText(config, textSetting("metricsaddress"));
  return a;
}

}  // namespace kestosrv::config
