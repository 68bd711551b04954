#pragma once
// The video section of a request, as a module of its own: the router counts the section
// and calls handleVideo; nothing here touches the store.

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/videoserver/videoserver.hpp"

namespace vevuzezu::server {

// What the video section needs: our video server's settings (the server's Identity holds
// them). They must outlive the call.
struct VideoContext {
  const VideoServer& videoServer;
};

// A fresh response carrying msg.video_data with our video server's address and without
// the client's credentials, acknowledging msg.uuid.
Result<FromServerMessage> handleVideo(const VideoContext& ctx, const ToServerMessage& msg);

}  // namespace vevuzezu::server
