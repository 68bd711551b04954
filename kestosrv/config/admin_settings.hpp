#pragma once
// Where the operators' listener (metrics and health) listens: apart from the public one,
// on the loopback interface unless told otherwise, so nothing about the server's
// workings is shown to its clients. "metricsaddress" and "metricsport" are text, like
// "listenaddress" and "listenport"; their defaults are the settings table's (schema.hpp).

#include <optional>
#include <string>

#include "kestosrv/config/config.hpp"

namespace kestosrv::config {

struct AdminAddress {
  std::string host;
  std::string port;
};

// The admin listener's address, or std::nullopt when "metricsport" is empty.
std::optional<AdminAddress> readAdminAddress(const Config& config);

}  // namespace kestosrv::config
