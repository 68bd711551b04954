#pragma once
// What one pull pass took out of the store. A pull removes messages from the store before
// the request knows whether the pull's response is the one that goes back to the client
// and whether the reply carrying it could be sealed, so the router keeps the exact bytes
// and scores taken: it either records their delivery receipts (the reply was produced)
// or puts them back unchanged (it was not).

#include <cstdint>
#include <string>
#include <vector>

#include "vevuzezu/messages.pb.h"

namespace vevuzezu::server {

struct TakenMessage {
  std::string key;           // "msg:<lookup key>" it was taken from
  std::string member;        // the stored bytes, as the store returned them
  std::string score;         // the score text, as the store returned it
  std::string deliveryUuid;  // server_delivery_uuid of the decoded message
};

struct PulledMessages {
  FromServerMessage response;
  // In the order the messages were appended to response.chat.
  std::vector<TakenMessage> taken;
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
