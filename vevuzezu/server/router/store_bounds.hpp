#pragma once
// How much the store keeps. Every key the server writes has a bound or an expiry, so that
// no client (nor the sum of them) can grow the store without end:
//
// - a mailbox (msg:<lookup key>) holds at most maxMailboxMessages messages and
//   maxMailboxBytes octets of them; a store that would pass either is refused whole
//   (ErrorCode::full) with nothing of its request written;
// - the keys of an invitation's first step (zqiv:, zqpw:, zqfa:) expire invitationRetention
//   seconds after the invitation was made, whatever expiry the inviter was told;
// - the receipts of a requester (dvy:<requester>) keep receiptRetention seconds of
//   deliveries, and the key goes when its newest receipt is that old;
// - a receipt request (dvyrq:<uuid>) lives as long as its message can wait (the message
//   time to live) or, without one, receiptRetention seconds from its last request;
// - the forwarding queue ("mtk") keeps its maxForwardQueue newest requests.

#include <cstdint>

namespace vevuzezu::server {

struct StoreBounds {
  static constexpr std::int64_t kDefaultMaxMailboxMessages = 10'000;
  static constexpr std::int64_t kDefaultMaxMailboxBytes = 256LL << 20;
  static constexpr std::int64_t kDefaultInvitationRetention = 7LL * 24 * 3600;
  static constexpr std::int64_t kDefaultReceiptRetention = 30LL * 24 * 3600;
  static constexpr std::int64_t kDefaultMaxForwardQueue = 100'000;

  std::int64_t maxMailboxMessages = kDefaultMaxMailboxMessages;
  std::int64_t maxMailboxBytes = kDefaultMaxMailboxBytes;          // octets of serialized messages
  std::int64_t invitationRetention = kDefaultInvitationRetention;  // seconds
  std::int64_t receiptRetention = kDefaultReceiptRetention;        // seconds
  std::int64_t maxForwardQueue = kDefaultMaxForwardQueue;          // entries
};

// The time to live of a receipt request: that of its message when messages expire
// (`messageTtl` seconds above 0), else the receipt retention.
inline std::int64_t receiptRequestTtl(const StoreBounds& bounds, std::int64_t messageTtl) {
  return messageTtl > 0 ? messageTtl : bounds.receiptRetention;
}

}  // namespace vevuzezu::server
