#pragma once
// How much one pull hands out, and how long a stored message may wait for it.
//
// A pull leases a bounded portion of each lookup key and removes exactly what it leased
// once the reply reached the client, so a reply never grows with what a mailbox holds,
// and no failure while the messages travel loses any of them: what is not removed stays
// for the next pull, oldest first. One reply carries at most `maxMessages` messages and `maxBytes`
// octets of them, except that its first message is taken whatever its size, so no message is ever
// too large to be delivered.

#include <cstdint>

namespace vevuzezu::server {

struct PullOptions {
  static constexpr std::int64_t kDefaultMaxMessages = 100;
  static constexpr std::int64_t kDefaultMaxBytes = 16LL << 20;

  std::int64_t maxMessages = kDefaultMaxMessages;  // messages in one reply
  std::int64_t maxBytes = kDefaultMaxBytes;        // octets of stored messages in one reply
  // Seconds a message may wait under its lookup key; older ones are dropped by the pull
  // and by the sweep (MessageSweeper). 0: kept until pulled.
  std::int64_t messageTtl = 0;
  // Seconds a pulled message stays leased to the reply carrying it: other pulls pass it
  // by until the reply has reached its client (then it leaves the store) or failed (then
  // it is turned back at once). Only a lease whose server vanished lasts this long.
  static constexpr std::int64_t kDefaultLeaseSeconds = 120;
  std::int64_t leaseSeconds = kDefaultLeaseSeconds;
};

}  // namespace vevuzezu::server
