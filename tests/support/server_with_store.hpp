#pragma once
// The real kestosrv binary over a redis-server of the test's own, so the test can look
// into (and prepare) the store the server uses; the server's public key is fetched once
// it listens.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/store_probe.hpp"

namespace kestotest {

// The real kestosrv binary with `env` added to its environment and its "storage" pointed
// at `redis` (unless `env` names KESTOSRV__STORAGE). A server that does not come up is a
// test failure.
std::unique_ptr<KestosrvProcess> startServer(const RedisServer& redis,
                                             std::map<std::string, std::string> env = {});

struct ServerWithStore {
  // Starts the store, runs `prepare` on it (when given), then starts the server with
  // `env` added to its environment and its "storage" pointed at that store. A server
  // that does not come up is a test failure (serverKey stays empty).
  explicit ServerWithStore(std::map<std::string, std::string> env = {},
                           const std::function<void(RedisServer&)>& prepare = {});

  // "statistics:messages:total": the requests the server routed.
  std::int64_t total() const { return store().counter("total"); }
  // The store as the server left it.
  StoreProbe store() const { return StoreProbe(redis); }

  RedisServer redis;
  std::unique_ptr<KestosrvProcess> server;
  std::string serverKey;
};

}  // namespace kestotest
