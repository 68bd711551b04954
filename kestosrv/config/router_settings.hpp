#pragma once
// The settings that bound the work of one request: how much a request may ask of the
// store, how much one pull hands out, how long messages wait, and the pool that hashes
// invitation passwords.
//
//   maxlookupkeys    lookup keys in one pull                 (default 256)
//   maxmessages      messages stored by one request          (default 100)
//   maxmessagesize   bytes of one serialized message         (default 8 MiB)
//   maxpullmessages  messages one pull reply carries         (default 100)
//   maxpullbytes     bytes of messages one pull reply carries, its first message
//                    excepted                                (default 16 MiB)
//   messagettl       seconds a stored message waits before it is dropped unpulled
//                                                            (default 0: until pulled)
//   pulllease        seconds a pulled message stays reserved for the reply carrying it,
//                    should the server die while writing it      (default 120)
//   replaywindow     seconds a signed request may take to arrive; a sealed request is
//                    accepted once within it                     (default 600; 0: off)
//   hashthreads      password hashing threads                (default 0: cores - 1, at least 1)
//   hashqueue        hashes that may wait for a thread       (default 4)
//   maxmailboxmessages   messages one lookup key holds        (default 10,000)
//   maxmailboxbytes      bytes of messages one lookup key holds (default 256 MiB)
//   invitationretention  seconds an invitation's keys live    (default 7 days)
//   receiptretention     seconds delivery receipts are kept  (default 30 days)
//   maxforwardqueue      nested-forwarding requests kept      (default 100,000)
//   storereplicas    replicas (of each master) that must hold a request's writes before
//                    it is answered                          (default 0: no waiting)
//
// A value that is missing, not an integer, or out of range (not positive for the first
// five, pulllease, hashthreads and the last five; negative for messagettl, replaywindow,
// hashqueue and storereplicas, or storereplicas above kMaxStoreReplicas) gives the
// default.

#include <cstdint>
#include <string_view>

#include "kestosrv/config/config.hpp"
#include "kestosrv/config/schema.hpp"
#include "vevuzezu/server/router/router_options.hpp"

namespace kestosrv::config {

inline constexpr std::string_view kMaxLookupKeysKey = "maxlookupkeys";
inline constexpr std::string_view kMaxMessagesKey = "maxmessages";
inline constexpr std::string_view kMaxMessageSizeKey = "maxmessagesize";
inline constexpr std::string_view kMaxPullMessagesKey = "maxpullmessages";
inline constexpr std::string_view kMaxPullBytesKey = "maxpullbytes";
inline constexpr std::string_view kMessageTtlKey = "messagettl";
inline constexpr std::string_view kPullLeaseKey = "pulllease";
inline constexpr std::string_view kReplayWindowKey = "replaywindow";
inline constexpr std::string_view kHashThreadsKey = "hashthreads";
inline constexpr std::string_view kHashQueueKey = "hashqueue";
inline constexpr std::string_view kMaxMailboxMessagesKey = "maxmailboxmessages";
inline constexpr std::string_view kMaxMailboxBytesKey = "maxmailboxbytes";
inline constexpr std::string_view kInvitationRetentionKey = "invitationretention";
inline constexpr std::string_view kReceiptRetentionKey = "receiptretention";
inline constexpr std::string_view kMaxForwardQueueKey = "maxforwardqueue";
inline constexpr std::string_view kStoreReplicasKey = "storereplicas";

vevuzezu::server::RouterOptions readRouterOptions(const Config& config);

}  // namespace kestosrv::config
