// The real server over stores that ask for more than plain TCP, set up as an operator sets
// them: a password in "storage", an ACL user from "storageuser" and "storagepassword", a
// TLS-only store with "storagecafile". Requests work through each, a long poll included,
// and again after the store restarts (every connection authenticates again, and the long
// poll is woken across it); a refused start says why; the password shows in no log line
// and not on /metrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/cluster_instances.hpp"
#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"

namespace {

using kestotest::KestosrvProcess;
using kestotest::pullRequest;
using kestotest::RedisAccess;
using kestotest::RedisServer;
using kestotest::StoreProbe;
using kestotest::storeRequest;
using kestotest::TestCertificates;
using kestotest::TestClient;
using namespace std::chrono_literals;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class StorageSecurityProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { certs_.reset(); }
  static inline std::unique_ptr<TestCertificates> certs_;
};

// A store that holds the app user's password only; the fixture's checks go as the default
// user with its own password.
const std::vector<std::string> kLocked = {"--requirepass", "fixture-pw", "--user", "app",  "on",
                                          ">app-pw",       "~*",         "&*",     "+@all"};

TEST_F(StorageSecurityProcessTest, ServesThroughEachStoreAcrossARestart) {
  const struct {
    const char* name;
    bool tls;
    std::string scheme;
    std::string credentials;  // in "storage"
    std::map<std::string, std::string> env;
    std::string shown;   // the storage line shows it so
    const char* secret;  // appears nowhere
  } cases[] = {
      {"password of the default user in the value",
       false,
       "redis://",
       ":fixture-pw@",
       {},
       "redis://:***@",
       "fixture-pw"},
      {"ACL user from the settings",
       false,
       "redis://",
       "",
       {{"KESTOSRV__STORAGEUSER", "app"}, {"KESTOSRV__STORAGEPASSWORD", "app-pw"}},
       "redis://",
       "app-pw"},
      {"TLS only, ACL user in the value",
       true,
       "rediss://",
       "app:app-pw@",
       {{"KESTOSRV__STORAGECAFILE", certs_->caFile()}},
       "rediss://app:***@",
       "app-pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis(kLocked, RedisAccess{"", "fixture-pw", c.tls ? certs_.get() : nullptr});
    auto env = c.env;
    env["KESTOSRV__STORAGE"] = c.scheme + c.credentials + redis.address();
    auto srv = kestotest::startServer(redis, env);
    ASSERT_TRUE(srv->waitForPort(0ms));
    const TestClient sender(srv->port(), TestClient::fetchServerKey(srv->port()));
    const TestClient addressee(srv->port(), sender.serverKey());
    const StoreProbe store(redis);

    auto stored = sender.send(storeRequest("before", "one"));
    ASSERT_TRUE(stored) << stored.error().what();
    // A long poll waiting while the store restarts is subscribed again and woken.
    auto poll = std::async(std::launch::async,
                           [&] { return addressee.send(pullRequest({"awaited"}, 30)); });
    ASSERT_TRUE(kestotest::waitUntil([&] { return store.subscribers("msgch:awaited") > 0; }));
    redis.stop();
    redis.start();
    ASSERT_TRUE(kestotest::waitUntil([&] { return store.subscribers("msgch:awaited") > 0; }, 10s))
        << "the long poll was not subscribed again\n"
        << srv->output();
    auto wake = sender.send(storeRequest("awaited", "after the restart"));
    ASSERT_TRUE(wake) << wake.error().what();
    ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
    auto woken = poll.get();
    ASSERT_TRUE(woken) << woken.error().what();
    ASSERT_EQ(woken->chat_size(), 1);
    EXPECT_EQ(woken->chat(0).payload(), "after the restart");

    const std::string storageLine = "Using Storage : " + c.shown + redis.address();
    const auto lines = srv->messages("INF");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), storageLine), 2) << srv->output();
    const auto metrics = kestotest::httpRequest(srv->metricsPort(), "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    for (const auto& text : {srv->output(), srv->errors(), metrics.body}) {
      EXPECT_FALSE(contains(text, c.secret)) << text;
    }
  }
}

// Two instances over a TLS-only cluster whose nodes ask for a password, as a managed
// cluster does: what one stores the other hands out with its receipt, a long poll on one is
// woken by a store on the other (sharded subscriptions over TLS), and the password shows in
// no line and not on /metrics of either.
TEST_F(StorageSecurityProcessTest, TwoInstancesOverAClusterWithTlsAndAPassword) {
  kestotest::ClusterInstances deployment(RedisAccess{"", "cluster-pw", certs_.get()},
                                         {"--requirepass", "cluster-pw"},
                                         {{"KESTOSRV__STORAGEPASSWORD", "cluster-pw"}});
  ASSERT_EQ(deployment.failure(), "");
  const StoreProbe store(deployment.cluster());
  const auto sender = deployment.client(0);
  const auto addressee = deployment.client(1);

  auto poll =
      std::async(std::launch::async, [&] { return addressee.send(pullRequest({"awaited"}, 30)); });
  ASSERT_TRUE(kestotest::waitUntil([&] { return store.subscribers("msgch:awaited") > 0; }))
      << "the long poll never subscribed\n"
      << deployment.instance(1).output();
  auto stored = sender.send(storeRequest("awaited", "across instances", {.deliveryUuid = "r-1"}));
  ASSERT_TRUE(stored) << stored.error().what();
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  auto woken = poll.get();
  ASSERT_TRUE(woken) << woken.error().what();
  ASSERT_EQ(woken->chat_size(), 1);
  EXPECT_EQ(woken->chat(0).payload(), "across instances");
  const std::string receipts = "dvy:" + sender.keys().Public;
  EXPECT_TRUE(kestotest::waitUntil([&] {
    return store.command({"ZCARD", receipts}).integer() == 1;
  }));
  EXPECT_FALSE(store.exists("msg:awaited"));

  for (int i = 0; i < kestotest::ClusterInstances::kInstances; ++i) {
    SCOPED_TRACE(i);
    auto& instance = deployment.instance(i);
    const auto metrics = kestotest::httpRequest(instance.metricsPort(), "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    for (const auto& text : {instance.output(), instance.errors(), metrics.body}) {
      EXPECT_FALSE(contains(text, "cluster-pw")) << text;
    }
  }
}

TEST_F(StorageSecurityProcessTest, RefusedStartsSayWhy) {
  RedisServer plain(kLocked);
  RedisServer tlsOnly(kLocked, RedisAccess{"", "fixture-pw", certs_.get()});
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string fatal;  // in the one fatal line
  } cases[] = {
      {"wrong password",
       {{"KESTOSRV__STORAGE", "redis://app:wrong-pw@" + plain.address()}},
       "WRONGPASS"},
      {"wrong password from the setting",
       {{"KESTOSRV__STORAGE", "redis://app:app-pw@" + plain.address()},
        {"KESTOSRV__STORAGEPASSWORD", "wrong-pw"}},
       "WRONGPASS"},
      {"unknown scheme",
       {{"KESTOSRV__STORAGE", "xxx://app:app-pw@" + plain.address()}},
       "unknown scheme \"xxx://\""},
      // Refused by the handshake, or timed out when the store waits for a line feed.
      {"TLS to a plain store",
       {{"KESTOSRV__STORAGE", "rediss://app:app-pw@" + plain.address()},
        {"KESTOSRV__STORAGECAFILE", certs_->caFile()}},
       "redis at " + plain.address()},
      {"a CA that did not sign the store's certificate",
       {{"KESTOSRV__STORAGE", "rediss://app:app-pw@" + tlsOnly.address()},
        {"KESTOSRV__STORAGECAFILE", certs_->otherCaFile()}},
       "certificate verify failed"},
      {"a CA file that cannot be read",
       {{"KESTOSRV__STORAGE", "rediss://app:app-pw@" + tlsOnly.address()},
        {"KESTOSRV__STORAGECAFILE", "/nonexistent/ca.pem"}},
       "/nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KestosrvProcess::Options o;
    o.withRedis = false;
    o.env = c.env;
    KestosrvProcess srv(o);
    EXPECT_EQ(srv.waitExit(), 1);
    const auto fatal = srv.messages("FTL");
    ASSERT_EQ(fatal.size(), 1u) << srv.output();
    EXPECT_TRUE(contains(fatal[0], c.fatal)) << fatal[0];
    for (const auto& text : {srv.output(), srv.errors()}) {
      EXPECT_FALSE(contains(text, "wrong-pw")) << text;
      EXPECT_FALSE(contains(text, "app-pw")) << text;
    }
  }
}

}  // namespace
