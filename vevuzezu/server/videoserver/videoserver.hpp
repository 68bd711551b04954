#pragma once
// The video-call server settings of the server's Identity. No setting fills them, so in
// this server they stay empty and every video answer carries an empty address. ApiKey and
// ApiSecret are never read; they must never be logged or sent to a client.

#include <string>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

struct VideoServer {
  std::string Url;
  std::string ApiKey;
  std::string ApiSecret;

  // Puts our address in place of the one the client sent and drops the client's
  // credentials; room, duration and media queries stay as they are. Changes *vd in place
  // and returns it; never fails. `vd` must not be null.
  Result<VideoData*> UpdateVideoData(VideoData* vd) const;
};

}  // namespace vevuzezu::server
