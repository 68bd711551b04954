#pragma once
// The settings that bound the work of one request: how much a request may ask of the
// store (maxlookupkeys, maxmessages, maxmessagesize), how much one pull hands out
// (maxpullmessages, maxpullbytes: its first message excepted) and how long messages wait
// (messagettl, 0: until pulled; pulllease), the replay window (replaywindow, 0: off), what
// the store keeps (maxmailboxmessages, maxmailboxbytes, invitationretention,
// receiptretention, maxforwardqueue), the replicas a request's writes must reach before it
// is answered (storereplicas, 0: no waiting), and the pool that hashes invitation passwords
// (hashthreads, 0: cores - 1, at least 1; hashqueue). Their defaults, ranges and units are
// the settings table's (schema.hpp); the router's own option records keep theirs for the
// library's other callers.

#include "kestosrv/config/config.hpp"
#include "vevuzezu/server/router/router_options.hpp"

namespace kestosrv::config {

vevuzezu::server::RouterOptions readRouterOptions(const Config& config);

}  // namespace kestosrv::config
