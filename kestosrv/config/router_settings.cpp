#include "kestosrv/config/router_settings.hpp"

#include <cstdint>

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

vevuzezu::server::RouterOptions readRouterOptions(const Config& config) {
  vevuzezu::server::RouterOptions o;
  auto& l = o.limits;
  l.maxLookupKeys = readInt(config, intSetting("maxlookupkeys"));
  l.maxMessages = readInt(config, intSetting("maxmessages"));
  l.maxMessageSize = readInt(config, intSetting("maxmessagesize"));

  auto& p = o.pull;
  p.maxMessages = readInt(config, intSetting("maxpullmessages"));
  p.maxBytes = readInt(config, intSetting("maxpullbytes"));
  p.messageTtl = readInt(config, intSetting("messagettl"));
  p.leaseSeconds = readInt(config, intSetting("pulllease"));
  o.replayWindow = readInt(config, intSetting("replaywindow"));

  auto& b = o.bounds;
  b.maxMailboxMessages = readInt(config, intSetting("maxmailboxmessages"));
  b.maxMailboxBytes = readInt(config, intSetting("maxmailboxbytes"));
  b.invitationRetention = readInt(config, intSetting("invitationretention"));
  b.receiptRetention = readInt(config, intSetting("receiptretention"));
  b.maxForwardQueue = readInt(config, intSetting("maxforwardqueue"));

  auto& h = o.hashing;
  // 0 stays "automatic", as the pool reads it.
  h.threads = static_cast<std::size_t>(readInt(config, intSetting("hashthreads")));
  h.queue = static_cast<std::size_t>(readInt(config, intSetting("hashqueue")));

  o.storeReplicas = readInt(config, intSetting("storereplicas"));
  return o;
}

}  // namespace kestosrv::config
