#pragma once
// What one pull pass leased in the store. A pulled message stays stored, leased to the
// pass (see store_scripts.hpp), until the reply carrying it has reached the client: the
// router keeps which keys and scores it leased, so that it can settle the pass (remove
// the messages and record their receipts) or release it (turn them back, as if never
// pulled) once the fate of the reply is known.

#include <cstdint>
#include <string>
#include <vector>

#include "vevuzezu/messages.pb.h"

namespace vevuzezu::server {

// The leased messages of one lookup key.
struct LeasedKey {
  std::string key;                  // "msg:<lookup key>"
  std::vector<std::string> scores;  // each distinct score of a leased message, as read
};

struct PulledMessages {
  FromServerMessage response;
  // Marks this pass's leases; random, so no two passes share one.
  std::string token;
  std::vector<LeasedKey> leased;
  // Keys whose lease script may have run although its reply was lost: released by token.
  std::vector<std::string> uncertain;
  // server_delivery_uuid of every leased message that asks for a receipt, in order.
  std::vector<std::string> deliveryUuids;

  bool holdsLeases() const { return !leased.empty() || !uncertain.empty(); }
};

// What is left of one reply's portion (PullOptions) while a pass fills it.
struct PullPortion {
  std::int64_t messages;
  std::int64_t bytes;
  bool empty = true;  // nothing taken yet: the next message goes in whatever its size

  bool full() const { return messages <= 0 || (!empty && bytes <= 0); }
};

// A pass that found something: a message, or an invitation answer. Only an empty pass
// leads to a long poll.
inline bool hasPullResult(const FromServerMessage& r) {
  return r.chat_size() > 0 || r.has_invitation();
}

}  // namespace vevuzezu::server
