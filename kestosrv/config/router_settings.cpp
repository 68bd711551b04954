#include "kestosrv/config/router_settings.hpp"

#include <cstdint>

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

vevuzezu::server::RouterOptions readRouterOptions(const Config& config) {
  vevuzezu::server::RouterOptions o;
  auto& l = o.limits;
  l.maxLookupKeys = readInt(config, intSetting(kMaxLookupKeysKey), l.maxLookupKeys);
  l.maxMessages = readInt(config, intSetting(kMaxMessagesKey), l.maxMessages);
  l.maxMessageSize = readInt(config, intSetting(kMaxMessageSizeKey), l.maxMessageSize);

  auto& p = o.pull;
  p.maxMessages = readInt(config, intSetting(kMaxPullMessagesKey), p.maxMessages);
  p.maxBytes = readInt(config, intSetting(kMaxPullBytesKey), p.maxBytes);
  p.messageTtl = readInt(config, intSetting(kMessageTtlKey), p.messageTtl);
  p.leaseSeconds = readInt(config, intSetting(kPullLeaseKey), p.leaseSeconds);
  o.replayWindow = readInt(config, intSetting(kReplayWindowKey), o.replayWindow);

  auto& b = o.bounds;
  b.maxMailboxMessages = readInt(config, intSetting(kMaxMailboxMessagesKey), b.maxMailboxMessages);
  b.maxMailboxBytes = readInt(config, intSetting(kMaxMailboxBytesKey), b.maxMailboxBytes);
  b.invitationRetention =
      readInt(config, intSetting(kInvitationRetentionKey), b.invitationRetention);
  b.receiptRetention = readInt(config, intSetting(kReceiptRetentionKey), b.receiptRetention);
  b.maxForwardQueue = readInt(config, intSetting(kMaxForwardQueueKey), b.maxForwardQueue);

  auto& h = o.hashing;
  // 0 stays "automatic"; a negative or absurd count does too.
  h.threads = static_cast<std::size_t>(readInt(config, intSetting(kHashThreadsKey), 0));
  h.queue = static_cast<std::size_t>(
      readInt(config, intSetting(kHashQueueKey), static_cast<std::int64_t>(h.queue)));

  o.storeReplicas = readInt(config, intSetting(kStoreReplicasKey), o.storeReplicas);
  return o;
}

}  // namespace kestosrv::config
