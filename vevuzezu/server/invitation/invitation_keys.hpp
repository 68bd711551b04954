#pragma once
// Store keys of an invitation, formed with its short code. The answer key (zqan:) is
// formed with a lookup key and lives with the router's keys.

#include <string>
#include <string_view>

#include "vevuzezu/server/router/keys.hpp"

namespace vevuzezu::server::keys {

inline std::string invitationPayload(std::string_view id) { return prefixed("zqiv:", id); }
inline std::string invitationPassword(std::string_view id) { return prefixed("zqpw:", id); }
inline std::string invitationFailedAttempts(std::string_view id) { return prefixed("zqfa:", id); }

}  // namespace vevuzezu::server::keys
