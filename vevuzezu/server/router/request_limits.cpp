/*
 * Checks a decoded request against its limits without touching the store, and reports the first
 * one exceeded, as in "request refused: 300 lookup keys (limit 256)".
 */
#include "vevuzezu/server/router/request_limits.hpp"

#include <string>

namespace vevuzezu::server {

namespace {

Error refused(std::string_view what, std::int64_t count, std::int64_t limit) {
  return Error(ErrorCode::limitExceeded, "request refused: " + std::to_string(count) + " " +
                                             std::string(what) + " (limit " +
                                             std::to_string(limit) + ")");
}

}  // namespace

// A value equal to its limit passes: 256 lookup keys are accepted by default, 257 are not. Zero
// does not mean unlimited here. The counts come first, so the loop measures at most maxMessages
// messages.
Status checkRequestLimits(const ToServerMessage& msg, const RequestLimits& limits) {
  if (msg.pull_request_size() > limits.maxLookupKeys) {
    return refused("lookup keys", msg.pull_request_size(), limits.maxLookupKeys);
  }
  if (msg.messages_size() > limits.maxMessages) {
    return refused("messages", msg.messages_size(), limits.maxMessages);
  }
  for (const auto& m : msg.messages()) {
    // The size of the form that would be stored: the message as decoded, serialized.
    const auto size = static_cast<std::int64_t>(m.ByteSizeLong());
    if (size > limits.maxMessageSize) {
      return refused("bytes in one message", size, limits.maxMessageSize);
    }
  }
  return {};
}

}  // namespace vevuzezu::server
