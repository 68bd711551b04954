#pragma once
// Store keys of an invitation, formed with its short code. The answer key (zqan:) is
// formed with a lookup key and lives with the router's keys.

#include <string>
#include <string_view>

#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server::keys {

// See KeyStyle for the names in a cluster.
inline std::string invitationPayload(std::string_view id, KeyStyle style = KeyStyle::plain) {
  return invitationKey("zqiv:", id, style);
}
inline std::string invitationPassword(std::string_view id, KeyStyle style = KeyStyle::plain) {
  return invitationKey("zqpw:", id, style);
}
inline std::string invitationFailedAttempts(std::string_view id, KeyStyle style = KeyStyle::plain) {
  return invitationKey("zqfa:", id, style);
}

}  // namespace vevuzezu::server::keys
