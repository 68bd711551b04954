#pragma once
// Names of the server's keys, channels and counters in the store. A key is a fixed prefix
// followed by an identifier from a request, byte for byte.

#include <algorithm>
#include <string>
#include <string_view>

#include "vevuzezu/server/store/key_slot.hpp"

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

// The nested-forwarding queue: a sorted set of requests scored by their arrival second,
// read by a forwarder that is not part of this server.
inline constexpr std::string_view kMatriochkaQueue = "mtk";

inline std::string prefixed(std::string_view prefix, std::string_view id) {
  std::string k;
  k.reserve(prefix.size() + id.size());
  k.append(prefix).append(id);
  return k;
}

inline std::string messages(std::string_view lookupKey) { return prefixed("msg:", lookupKey); }
// The running total of the octets stored under msg:<lookup key> (the sum of its members'
// lengths), kept by the scripts that add and remove them, so that the mailbox's byte
// bound costs O(1) per store. Named "msgsz:{TAG}<lookup key>", TAG being the slot tag of
// msg:<lookup key> (slotTag), so that both keys share a slot in a cluster whatever braces
// the lookup key holds; one server uses the same names. Missing while the mailbox is
// empty, and for a mailbox stored before the totals existed (the next store sums it once).
inline std::string mailboxBytes(std::string_view lookupKey) {
  const std::string_view tag = slotTag(keySlot(prefixed("msg:", lookupKey)));
  std::string k;
  k.reserve(8 + tag.size() + lookupKey.size());
  k.append("msgsz:{").append(tag).append("}").append(lookupKey);
  return k;
}
// The same, named from the mailbox's own key "msg:<lookup key>" (the sweep finds those).
inline std::string mailboxBytesOf(std::string_view messagesKey) {
  return mailboxBytes(messagesKey.substr(std::min<std::size_t>(4, messagesKey.size())));
}
inline std::string messageChannel(std::string_view lookupKey) {
  return prefixed("msgch:", lookupKey);
}
inline std::string receiptRequests(std::string_view uuid) { return prefixed("dvyrq:", uuid); }
inline std::string receipts(std::string_view requester) { return prefixed("dvy:", requester); }
inline std::string receiptChannel(std::string_view uuid) { return prefixed("dvych:", uuid); }
// A sealed request accepted once, remembered until its signature leaves the window.
inline std::string replay(std::string_view sealing) { return prefixed("rpl:", sealing); }
// How the keys of one invitation are named. In a Redis Cluster they carry their short
// code as a hash tag ("zqiv:{CODE}"), which puts them in one slot: the commands over
// several of them (the claim of a code with its password, the deletion of an invitation)
// must touch one slot there. One server keeps the plain names ("zqiv:CODE").
enum class KeyStyle { plain, clusterTagged };

inline std::string invitationKey(std::string_view prefix, std::string_view id, KeyStyle style) {
  if (style == KeyStyle::plain) return prefixed(prefix, id);
  std::string k;
  k.reserve(prefix.size() + id.size() + 2);
  k.append(prefix).append("{").append(id).append("}");
  return k;
}

inline std::string invitationAnswer(std::string_view lookupKey, KeyStyle style = KeyStyle::plain) {
  return invitationKey("zqan:", lookupKey, style);
}

}  // namespace vevuzezu::server::keys
