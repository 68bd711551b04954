#include "vevuzezu/server/router/wait_request.hpp"

#include <utility>

namespace vevuzezu::server {

void keepForWait(ToServerMessage& msg) {
  if (msg.has_matriochka_message()) return;
  // Built anew and swapped in: clearing a member in place keeps its allocation.
  ToServerMessage kept;
  kept.set_from(std::move(*msg.mutable_from()));
  kept.set_uuid(std::move(*msg.mutable_uuid()));
  kept.set_timeout(msg.timeout());
  for (auto& request : *msg.mutable_pull_request()) {
    kept.add_pull_request()->set_lookup_key(std::move(*request.mutable_lookup_key()));
  }
  if (msg.has_invitation()) kept.set_allocated_invitation(msg.release_invitation());
  if (msg.has_video_data()) kept.set_allocated_video_data(msg.release_video_data());
  kept.DiscardUnknownFields();
  msg.Swap(&kept);
}

std::size_t heldOctets(const ToServerMessage& msg) { return msg.SpaceUsedLong(); }

}  // namespace vevuzezu::server
