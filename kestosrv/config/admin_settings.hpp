#pragma once
// Where the operators' listener (metrics and health) listens: apart from the public one,
// on the loopback interface unless told otherwise, so nothing about the server's
// workings is shown to its clients.
//
//   metricsaddress  host or address to listen on          (default "localhost"; empty:
//                                                           every local address)
//   metricsport     port; empty turns the listener off     (default "9464")
//
// Both are text, like listenaddress and listenport; a value of another type gives the
// default.

#include <optional>
#include <string>
#include <string_view>

#include "kestosrv/config/config.hpp"

namespace kestosrv::config {

inline constexpr std::string_view kMetricsAddressKey = "metricsaddress";
inline constexpr std::string_view kMetricsPortKey = "metricsport";
inline constexpr std::string_view kDefaultMetricsAddress = "localhost";
inline constexpr std::string_view kDefaultMetricsPort = "9464";

struct AdminAddress {
  std::string host;
  std::string port;
};

// The admin listener's address, or std::nullopt when "metricsport" is empty.
std::optional<AdminAddress> readAdminAddress(const Config& config);

}  // namespace kestosrv::config
