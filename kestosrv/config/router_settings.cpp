/*
 * Overlays configured values on a default-constructed RouterOptions, group by group, through
 * references into the struct that is returned. A refused value leaves the struct's default in
 * place, so a bad setting never stops the read. Which test applies depends on whether 0 means
 * something for that setting: positive refuses it, while the inline checks let it through.
 */
#include "kestosrv/config/router_settings.hpp"

#include <cstdint>

namespace kestosrv::config {

namespace {

std::int64_t positive(const Config& config, std::string_view key, std::int64_t fallback) {
  const auto v = config.getInt64(key, fallback);
  return v > 0 ? v : fallback;
}

}  // namespace

vevuzezu::server::RouterOptions readRouterOptions(const Config& config) {
  vevuzezu::server::RouterOptions o;
  auto& l = o.limits;
  l.maxLookupKeys = positive(config, kMaxLookupKeysKey, l.maxLookupKeys);
  l.maxMessages = positive(config, kMaxMessagesKey, l.maxMessages);
  l.maxMessageSize = positive(config, kMaxMessageSizeKey, l.maxMessageSize);

  auto& p = o.pull;
  p.maxMessages = positive(config, kMaxPullMessagesKey, p.maxMessages);
  p.maxBytes = positive(config, kMaxPullBytesKey, p.maxBytes);
  const auto ttl = config.getInt64(kMessageTtlKey, p.messageTtl);
  // Here 0 is a real choice, so only negatives are refused; positive would turn an explicit 0 back
  // into the default.
  if (ttl >= 0) p.messageTtl = ttl;
  p.leaseSeconds = positive(config, kPullLeaseKey, p.leaseSeconds);
  const auto window = config.getInt64(kReplayWindowKey, o.replayWindow);
  if (window >= 0) o.replayWindow = window;

  auto& b = o.bounds;
  b.maxMailboxMessages = positive(config, kMaxMailboxMessagesKey, b.maxMailboxMessages);
  b.maxMailboxBytes = positive(config, kMaxMailboxBytesKey, b.maxMailboxBytes);
  b.invitationRetention = positive(config, kInvitationRetentionKey, b.invitationRetention);
  b.receiptRetention = positive(config, kReceiptRetentionKey, b.receiptRetention);
  b.maxForwardQueue = positive(config, kMaxForwardQueueKey, b.maxForwardQueue);

  auto& h = o.hashing;
  // 0 stays "automatic"; a negative or absurd count does too.
  const auto threads = config.getInt64(kHashThreadsKey, 0);
  // 1024 is accepted, but 1025 becomes 0 rather than 1024.
  h.threads = threads > 0 && threads <= 1024 ? static_cast<std::size_t>(threads) : 0;
  const auto queue = config.getInt64(kHashQueueKey, static_cast<std::int64_t>(h.queue));
  // The shift binds before the comparison, so the ceiling is 1,048,576; 0 is valid and lets no
  // hash wait.
  if (queue >= 0 && queue <= 1 << 20) h.queue = static_cast<std::size_t>(queue);

  const auto replicas = config.getInt64(kStoreReplicasKey, o.storeReplicas);
  // Accepts 0 through 64; 65 keeps the default.
  if (replicas >= 0 && replicas <= kMaxStoreReplicas) o.storeReplicas = replicas;
  return o;
}

}  // namespace kestosrv::config
