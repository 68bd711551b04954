#include "vevuzezu/server/store/replica_wait.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "vevuzezu/server/store/key_slot.hpp"
#include "vevuzezu/server/store/resp_format.hpp"

namespace vevuzezu::server {

namespace {

constexpr std::string_view kMark = "replicas:mark";
// A marker outlives its last write by this much; a busy server rewrites it long before.
constexpr std::string_view kMarkLifetimeMs = "60000";

}  // namespace

std::string replicaMarkKey() { return std::string(kMark); }

std::string replicaMarkKey(std::uint16_t slot) {
  // The smallest decimal tag of the slot. CRC16 spreads short numbers evenly, so the search
  // takes about 16,384 steps of a few octets (well under a millisecond); the tag of a slot
  // never changes, so it is looked up once per slot and kept.
  static std::mutex mu;
  static std::vector<std::string> tags(kClusterSlots);
  {
    std::lock_guard lock(mu);
    if (!tags[slot].empty()) return std::string(kMark) + ":{" + tags[slot] + "}";
  }
  std::string tag;
  for (std::uint64_t n = 0;; ++n) {
    tag = std::to_string(n);
    if (keySlot(tag) == slot) break;
  }
  std::lock_guard lock(mu);
  tags[slot] = tag;
  return std::string(kMark) + ":{" + tag + "}";
}

std::chrono::milliseconds replicaWaitTime(std::chrono::milliseconds commandTimeout) {
  return std::max(commandTimeout - commandTimeout / 5, std::chrono::milliseconds(1));
}

std::string replicaWaitCommands(std::string_view markKey, std::int64_t replicas,
                                std::chrono::milliseconds waitTime) {
  // Arguments of plain text cannot fail to format.
  std::string out =
      *formatCommand({"SET", std::string(markKey), "1", "PX", std::string(kMarkLifetimeMs)});
  out += *formatCommand({"WAIT", std::to_string(replicas),
                         std::to_string(std::max<std::int64_t>(waitTime.count(), 1))});
  return out;
}

Status replicaWaitOutcome(const Result<Reply>& reply, std::int64_t replicas) {
  if (!reply) {
    return Error(ErrorCode::unavailable, "waiting for replicas: " + reply.error().what());
  }
  if (!reply->isInteger()) {
    return Error(ErrorCode::unavailable,
                 "unexpected reply to WAIT: " + std::string(kindName(reply->kind())));
  }
  if (reply->integer() < replicas) {
    return Error(ErrorCode::unavailable, std::to_string(reply->integer()) + " of " +
                                             std::to_string(replicas) +
                                             " replicas confirmed the writes in time");
  }
  return Status{};
}

}  // namespace vevuzezu::server
