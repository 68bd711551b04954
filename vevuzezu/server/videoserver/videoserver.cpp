/*
 * Rewrites the caller's message directly, without reading ApiKey or ApiSecret.
 */
#include "vevuzezu/server/videoserver/videoserver.hpp"

namespace vevuzezu::server {

Result<VideoData*> VideoServer::UpdateVideoData(VideoData* vd) const {
  vd->set_url(Url);
  vd->clear_credentials();
  return vd;
}

}  // namespace vevuzezu::server
