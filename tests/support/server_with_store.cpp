#include "tests/support/server_with_store.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_client.hpp"

namespace kestotest {

std::unique_ptr<KestosrvProcess> startServer(const RedisServer& redis,
                                             std::map<std::string, std::string> env) {
  KestosrvProcess::Options o;
  o.withRedis = false;
  o.env = std::move(env);
  // A test that names the store itself (credentials, TLS) keeps its own value.
  o.env.emplace("KESTOSRV__STORAGE", "redis://" + redis.address());
  auto server = std::make_unique<KestosrvProcess>(std::move(o));
  if (!server->waitForPort()) {
    ADD_FAILURE() << "server did not start:\n" << server->output() << server->errors();
  }
  return server;
}

ServerWithStore::ServerWithStore(std::map<std::string, std::string> env,
                                 const std::function<void(RedisServer&)>& prepare) {
  if (prepare) prepare(redis);
  server = startServer(redis, std::move(env));
  // startServer returns the process even after a failed start, so the port is checked once more,
  // without waiting, before the key is requested.
  if (!server->waitForPort(std::chrono::milliseconds(0))) return;
  serverKey = TestClient::fetchServerKey(server->port());
}

}  // namespace kestotest
