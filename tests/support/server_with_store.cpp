#include "tests/support/server_with_store.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_client.hpp"

namespace kestotest {

ServerWithStore::ServerWithStore(std::map<std::string, std::string> env,
                                 const std::function<void(RedisServer&)>& prepare) {
  if (prepare) prepare(redis);
  env["KESTOSRV__STORAGE"] = "redis://" + redis.address();
  KestosrvProcess::Options o;
  o.env = std::move(env);
  o.withRedis = false;
  server = std::make_unique<KestosrvProcess>(std::move(o));
  if (!server->waitForPort()) {
    ADD_FAILURE() << server->output() << server->errors();
    return;
  }
  serverKey = TestClient::fetchServerKey(server->port());
}

std::int64_t ServerWithStore::total() const {
  auto r = redis.command({"GET", "statistics:messages:total"});
  return r.isNil() ? 0 : std::stoll(r.str());
}

}  // namespace kestotest
