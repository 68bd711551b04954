// The video section: the client's call data comes back with our video server's address
// and without the credentials the client sent.

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/identity/identity.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

asio::awaitable<Result<FromServerMessage>> RedisRouter::handleVideo(const ToServerMessage& msg) {
  FromServerMessage response;
  if (auto st = co_await incrCounter(keys::kVideo); !st) co_return std::move(st).error();

  // The response carries its own copy; the request stays as received.
  VideoData* vd = response.mutable_video_data();
  *vd = msg.video_data();
  if (auto updated = ServerIdentity().VideoServer.UpdateVideoData(vd); !updated) {
    co_return std::move(updated).error();
  }
  response.set_uuid_ack(msg.uuid());
  co_return response;
}

}  // namespace vevuzezu::server
