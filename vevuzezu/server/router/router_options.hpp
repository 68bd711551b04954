#pragma once
// What the router bounds: the size of one request, the portion one pull hands out (and
// the age of what it hands out), what the store keeps, the long polls, the replay window,
// and the pool that hashes invitation passwords away from the serving threads; and how the
// store client reaches the store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vevuzezu/server/invitation/password_hasher.hpp"
#include "vevuzezu/server/router/pull_options.hpp"
#include "vevuzezu/server/router/request_limits.hpp"
#include "vevuzezu/server/router/store_bounds.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

struct RouterOptions {
  RequestLimits limits;
  PullOptions pull;
  StoreBounds bounds;
  PasswordHasher::Options hashing;
  // Long polls waiting at once; beyond it a long poll is answered at once with its empty
  // answer, as if its time had run out. 0: no limit.
  std::size_t maxLongPolls = 0;
  // Octets all waiting long polls may hold together (what each keeps of its request while
  // it waits); a long poll that would pass it is answered at once like one beyond
  // maxLongPolls. 0: no limit.
  static constexpr std::size_t kDefaultMaxLongPollBytes = std::size_t{256} << 20;
  std::size_t maxLongPollBytes = kDefaultMaxLongPollBytes;
  // Seconds a signed request may take to arrive, and how long it is remembered so that a
  // second arrival of it is refused. 0: no such check.
  static constexpr std::int64_t kDefaultReplayWindow = 600;
  std::int64_t replayWindow = kDefaultReplayWindow;
  // Replicas (of each master) that must hold a request's writes (stored messages, receipt
  // requests, receipts, removals of pulled messages) before the request is answered; see
  // RedisRouter::awaitReplicas. 0: answers do not wait for replicas.
  std::int64_t storeReplicas = 0;
  // Set: the store is a Redis Cluster with these seed nodes (StoreOptions::clusterSeeds),
  // and `redisUrl` is not used.
  std::optional<std::string> storeClusterSeeds;
  // The ACL user that authenticates with the password (StoreOptions::user); empty: the
  // default user.
  std::string storeUser;
  // Set: the store is reached over TLS (StoreOptions::tls).
  std::optional<StoreTls> storeTls;
};

}  // namespace vevuzezu::server
