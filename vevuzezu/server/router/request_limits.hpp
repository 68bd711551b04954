#pragma once
// How much one request may ask of the store. Each lookup key of a pull costs a script step
// (and a subscription during a long poll), each message a few commands inside the store
// script and its bytes in the store; without a bound one request of a few hundred
// kilobytes could make tens of thousands of commands. A request over any limit is refused whole,
// before the first store command: nothing is counted, stored or taken.

#include <cstdint>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

struct RequestLimits {
  static constexpr std::int64_t kDefaultMaxLookupKeys = 256;
  static constexpr std::int64_t kDefaultMaxMessages = 100;
  static constexpr std::int64_t kDefaultMaxMessageSize = 8LL << 20;

  std::int64_t maxLookupKeys = kDefaultMaxLookupKeys;    // pull_request entries
  std::int64_t maxMessages = kDefaultMaxMessages;        // messages entries
  std::int64_t maxMessageSize = kDefaultMaxMessageSize;  // bytes of one serialized message
};

// Fails with ErrorCode::limitExceeded, naming the limit, when `msg` goes beyond one of
// `limits`.
Status checkRequestLimits(const ToServerMessage& msg, const RequestLimits& limits);

}  // namespace vevuzezu::server
