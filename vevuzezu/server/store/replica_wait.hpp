#pragma once
// Waiting for replicas to hold what a server has written (WAIT). WAIT covers the writes made
// on the connection it is sent on, up to its last one, and counts the replicas that have
// acknowledged that far. Replication is one ordered stream per master, so a write made after
// ours has a higher offset, and a replica that acknowledged it holds ours as well.
//
// Hence the form used here: a small write of our own (SET of a marker key, which expires)
// followed by WAIT, written back to back on one connection. It covers every write this
// process (or any other) had made on that master before the pair was sent, whichever pooled
// connection carried them, and it cannot be fooled by a connection that broke and was
// reopened in between: the two commands go out together or fail together.
//
// The pair runs on connections of its own (see StoreClient): WAIT holds its connection until
// the replicas answer or its time runs out, and ordinary commands must not queue behind it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/reply.hpp"

namespace vevuzezu::server {

// The marker key: "replicas:mark" on one server; in a cluster one per slot,
// "replicas:mark:{TAG}" with a tag that hashes to `slot`. It expires a minute after its last
// write, so at most one key per slot exists.
std::string replicaMarkKey();
std::string replicaMarkKey(std::uint16_t slot);

// How long WAIT itself may wait: most of the command time-out, leaving the rest for the
// round trip, so that a WAIT that runs out is answered before the connection gives up on it.
std::chrono::milliseconds replicaWaitTime(std::chrono::milliseconds commandTimeout);

// The two commands, formatted back to back (send them as one write of 2 commands).
std::string replicaWaitCommands(std::string_view markKey, std::int64_t replicas,
                                std::chrono::milliseconds waitTime);

// The reply of the pair's WAIT (or the error of either command) as an outcome: success when at
// least `replicas` replicas confirmed; ErrorCode::unavailable otherwise, with how many did.
Status replicaWaitOutcome(const Result<Reply>& reply, std::int64_t replicas);

}  // namespace vevuzezu::server
