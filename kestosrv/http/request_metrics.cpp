#include "kestosrv/http/request_metrics.hpp"

namespace kestosrv::http {

Endpoint endpointOf(std::string_view path) noexcept {
  // "other" is the last name and no path: the loop never matches it.
  for (std::size_t i = 0; i + 1 < kEndpointNames.size(); ++i) {
    if (kEndpointNames[i] == path) return static_cast<Endpoint>(i);
  }
  return Endpoint::other;
}

Outcome outcomeOf(unsigned status) noexcept {
  if (status < 200) return Outcome::informational;
  if (status < 300) return Outcome::success;
  if (status < 400) return Outcome::redirection;
  if (status < 500) return Outcome::clientError;
  return Outcome::serverError;
}

}  // namespace kestosrv::http
