/*
 * Reads the port first: when it is empty the listener is off and the address is never looked up.
 */
#include "kestosrv/config/admin_settings.hpp"

namespace kestosrv::config {

std::optional<AdminAddress> readAdminAddress(const Config& config) {
  AdminAddress a;
  a.port = config.getString(kMetricsPortKey, kDefaultMetricsPort);
  if (a.port.empty()) return std::nullopt;
  a.host = config.getString(kMetricsAddressKey, kDefaultMetricsAddress);
  return a;
}

}  // namespace kestosrv::config
