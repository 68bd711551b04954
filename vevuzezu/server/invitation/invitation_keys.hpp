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

// Whether the keys of short code `id` can hold an invitation. In a cluster they share a
// slot only when their hash tag is not empty; the code "" (or one that starts with '}')
// leaves the braces empty ("zqiv:{}"), and the store then hashes each whole name, one slot
// per key, where a command over several of them (the claim, the deletion) is refused.
// No code is drawn so (codes are letters and digits), so such a code names no invitation,
// and its keys are never touched: a fetch answers it as an unknown code. One server
// takes every code.
inline bool codeFitsKeys(std::string_view id, KeyStyle style) {
  return style == KeyStyle::plain || (!id.empty() && id.front() != '}');
}

}  // namespace vevuzezu::server::keys
