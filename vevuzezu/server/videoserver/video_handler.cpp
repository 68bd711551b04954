// The video section: the client's call data comes back with our video server's address
// and without the credentials the client sent.

#include "vevuzezu/server/videoserver/video_handler.hpp"

namespace vevuzezu::server {

Result<FromServerMessage> handleVideo(const VideoContext& ctx, const ToServerMessage& msg) {
  FromServerMessage response;
  // The response carries its own copy; the request stays as received.
  VideoData* vd = response.mutable_video_data();
  *vd = msg.video_data();
  if (auto updated = ctx.videoServer.UpdateVideoData(vd); !updated) {
    return std::move(updated).error();
  }
  response.set_uuid_ack(msg.uuid());
  return response;
}

}  // namespace vevuzezu::server
