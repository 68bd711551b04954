/*
 * Builds store names by plain concatenation, without state or escaping: lookup key "ab" gives
 * "msg:ab" for its messages and "msgch:ab" for its channel. The colon ends each prefix, so names
 * of different kinds cannot collide, whatever bytes the identifier holds. Changing a prefix cuts
 * the code off from data already stored under the old one.
 */
#pragma once
// Names of the router's keys, channels and counters in the store. A key is a fixed prefix
// followed by an identifier from a request, byte for byte.

#include <string>
#include <string_view>

namespace vevuzezu::server::keys {

inline constexpr std::string_view kStart = "statistics:start";
inline constexpr std::string_view kTotal = "statistics:messages:total";
inline constexpr std::string_view kUserMessages = "statistics:messages:usermessages";
inline constexpr std::string_view kMessageLookups = "statistics:messages:messagelookups";
inline constexpr std::string_view kMessagesSubscription =
    "statistics:messages:messagessubscription";
inline constexpr std::string_view kInvitation = "statistics:messages:invitation";
inline constexpr std::string_view kVideo = "statistics:messages:video";
inline constexpr std::string_view kMatriochka = "statistics:messages:matriochka";

inline std::string prefixed(std::string_view prefix, std::string_view id) {
  std::string k;
  k.reserve(prefix.size() + id.size());
  k.append(prefix).append(id);
  return k;
}

inline std::string messages(std::string_view lookupKey) { return prefixed("msg:", lookupKey); }
inline std::string messageChannel(std::string_view lookupKey) {
  return prefixed("msgch:", lookupKey);
}
// The identifiers differ: requests and the channel go by delivery uuid, the receipts by requester.
// All are string views, so the compiler does not notice a mix-up.
inline std::string receiptRequests(std::string_view uuid) { return prefixed("dvyrq:", uuid); }
inline std::string receipts(std::string_view requester) { return prefixed("dvy:", requester); }
inline std::string receiptChannel(std::string_view uuid) { return prefixed("dvych:", uuid); }
inline std::string invitationAnswer(std::string_view lookupKey) {
  return prefixed("zqan:", lookupKey);
}

}  // namespace vevuzezu::server::keys
