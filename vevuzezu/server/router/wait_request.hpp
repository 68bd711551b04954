#pragma once
// What a long poll keeps of its request while it waits. A request may arrive with members
// nothing reads (up to the plaintext limit once decompressed) and messages already stored;
// a poll may wait for a long time, so it keeps only what the passes after the wait and
// the later sections read.

#include <cstddef>

#include "vevuzezu/messages.pb.h"

namespace vevuzezu::server {

// Replaces `msg` by what is read after a long poll's wait: the reply key, the lookup keys,
// the request identifier, the wait, and the invitation and video sections. A request
// carrying a nested-forwarding section is queued whole after the wait, so it is kept
// whole. The memory of everything dropped is freed.
void keepForWait(ToServerMessage& msg);

// Octets `msg` holds in memory, as counted against the bound on waiting requests.
std::size_t heldOctets(const ToServerMessage& msg);

}  // namespace vevuzezu::server
