#pragma once
// Attaching files to user messages within a size budget.

#include <cstdint>
#include <string>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

// Reads the file at `filename` and appends it to `msg.files` under the last element of
// its path, then replaces `msg.status` with a new status holding only a fresh UUID. The
// budget `maxMessageSize` counts the sizes of the attached files only (the new one
// included; a total equal to the budget is accepted), not the rest of the message. On
// any failure `msg` is left as it was.
Status AddFile(UserMessage& msg, const std::string& filename, int64_t maxMessageSize);

}  // namespace vevuzezu
