// The store client against stores that ask for more than plain TCP: an ACL user and a
// password, TLS with the store's certificate and name verified, a client certificate. The
// pool and the hub open their connections the same way, again after the store restarts,
// and a store that starts refusing us is reported once per outage.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/io_threads.hpp"
#include "tests/support/redis_cluster.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/router_fixture.hpp"
#include "tests/support/test_certificates.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestotest::RedisAccess;
using kestotest::RedisServer;
using kestotest::TestCertificates;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// An ACL user "app" with every right; the default user stays open for the fixture's checks.
const std::vector<std::string> kAppUser = {"--user", "app", "on",   ">app-secret",
                                           "~*",     "&*",  "+@all"};

class StoreSecureLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { certs_.reset(); }

  std::unique_ptr<StoreClient> createClient(StoreOptions o) {
    o.connectTimeout = 2s;
    o.commandTimeout = 2s;
    o.hubConnections = 1;
    auto c = StoreClient::create(io_.executor(), std::move(o));
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }
  Result<Reply> cmd(StoreClient& c, std::vector<std::string> args) {
    return io_.run([&] { return c.command(args); });
  }
  static StoreTls tls(std::string ca = "") {
    return StoreTls{ca.empty() ? certs_->caFile() : std::move(ca), "", ""};
  }

  // A write and a read through the pool, then a wake-up through the hub; all of it again
  // after the store restarts (every connection is opened again, and authenticates again).
  void expectWorkingAcrossARestart(StoreClient& client, RedisServer& redis) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
      const std::string value = "v" + std::to_string(round);
      auto set = cmd(client, {"SET", "k", value});
      ASSERT_TRUE(set) << set.error().what();
      EXPECT_EQ(redis.command({"GET", "k"}), Reply::bulk(value));

      auto joined = io_.run([&] { return client.hub().join({"ch"}); });
      ASSERT_TRUE(joined) << joined.error().what();
      auto published = cmd(client, {"PUBLISH", "ch", "!"});
      ASSERT_TRUE(published) << published.error().what();
      auto woken = io_.run([&] { return joined->next(Clock::now() + 10s); });
      ASSERT_TRUE(woken) << woken.error().what();
      EXPECT_EQ(*woken, HubWake::notified);

      if (round == 0) {
        redis.stop();
        redis.start();
        // A membership held across the restart is subscribed again and told so.
        auto again = io_.run([&] { return joined->next(Clock::now() + 10s); });
        ASSERT_TRUE(again) << again.error().what();
        EXPECT_EQ(*again, HubWake::resubscribed);
      }
    }
  }

  static inline std::unique_ptr<TestCertificates> certs_;
  kestotest::IoThreads io_{1};  // the hub's memberships are awaited from one thread
};

TEST_F(StoreSecureLinkTest, AclUserAndPasswordOnEveryConnection) {
  std::vector<std::string> args = kAppUser;
  args.insert(args.end(), {"--requirepass", "default-secret"});
  RedisServer redis(args, RedisAccess{"", "default-secret", nullptr});
  const struct {
    const char* name;
    std::string user;
    std::string password;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"ACL user", "app", "app-secret", nullptr},
      {"default user", "", "default-secret", nullptr},
      {"ACL user, wrong password", "app", "not-the-app-secret", "WRONGPASS"},
      {"unknown user", "nobody", "app-secret", "WRONGPASS"},
      {"no credentials", "", "", "NOAUTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOptions o;
    o.address = redis.address();
    o.user = c.user;
    o.password = c.password;
    auto client = createClient(o);
    ASSERT_TRUE(client);
    if (c.refusal == nullptr) {
      expectWorkingAcrossARestart(*client, redis);
      continue;
    }
    auto r = cmd(*client, {"GET", "k"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
    EXPECT_TRUE(contains(r.error().what(), c.refusal)) << r.error().what();
    if (!c.password.empty()) {
      EXPECT_FALSE(contains(r.error().what(), c.password)) << r.error().what();
    }
  }
}

TEST_F(StoreSecureLinkTest, TlsVerifiesTheStoresCertificateAndName) {
  // Also listening on 127.0.0.2, an address its certificate does not name.
  RedisServer redis({"--bind", "127.0.0.1", "127.0.0.2"}, RedisAccess{"", "", certs_.get()});
  const std::string port = std::to_string(redis.port());
  const struct {
    const char* name;
    std::string address;
    std::optional<StoreTls> tls;
    const char* failure;  // nullptr: works
  } cases[] = {
      {"by IP address", "127.0.0.1:" + port, tls(), nullptr},
      {"by name", "localhost:" + port, tls(), nullptr},
      {"a CA that did not sign it", "127.0.0.1:" + port, tls(certs_->otherCaFile()),
       "certificate verify failed"},
      {"an address it does not name", "127.0.0.2:" + port, tls(), "certificate verify failed"},
      {"plain TCP to a TLS port", "127.0.0.1:" + port, std::nullopt, "redis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOptions o;
    o.address = c.address;
    o.tls = c.tls;
    auto client = createClient(o);
    ASSERT_TRUE(client);
    if (c.failure == nullptr) {
      expectWorkingAcrossARestart(*client, redis);
      continue;
    }
    auto r = cmd(*client, {"PING"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
    EXPECT_TRUE(contains(r.error().what(), c.failure)) << r.error().what();
  }
}

// A store that takes the connection and never answers the handshake (frozen): the
// connect time-out ends the handshake, as it ends a plain connect.
TEST_F(StoreSecureLinkTest, SilentTlsStoreHitsTheConnectTimeout) {
  RedisServer redis({}, RedisAccess{"", "", certs_.get()});
  redis.pause();
  StoreOptions o;
  o.address = redis.address();
  o.tls = tls();
  auto client = createClient(o);
  ASSERT_TRUE(client);
  auto r = cmd(*client, {"PING"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::unavailable) << r.error().what();
  EXPECT_TRUE(
      contains(r.error().what(), "connecting to redis at " + redis.address() + " timed out"))
      << r.error().what();
  redis.resume();
  EXPECT_TRUE(cmd(*client, {"PING"}));
}

TEST_F(StoreSecureLinkTest, ClientCertificateForAStoreThatAsksForOne) {
  std::vector<std::string> args = kAppUser;
  args.insert(args.end(), {"--tls-auth-clients", "yes"});
  RedisServer redis(args, RedisAccess{"", "", certs_.get()});
  StoreOptions o;
  o.address = redis.address();
  o.user = "app";
  o.password = "app-secret";
  o.tls = tls();
  {
    auto without = createClient(o);
    ASSERT_TRUE(without);
    EXPECT_FALSE(cmd(*without, {"PING"}));
  }
  o.tls->certificateFile = certs_->clientCertificate();
  o.tls->keyFile = certs_->clientKey();
  auto with = createClient(o);
  ASSERT_TRUE(with);
  expectWorkingAcrossARestart(*with, redis);
}

TEST_F(StoreSecureLinkTest, TlsFilesThatCannotBeUsedFailCreation) {
  const struct {
    const char* name;
    StoreTls tls;
    std::string named;
  } cases[] = {
      {"missing CA file", {"/nonexistent/ca.pem", "", ""}, "/nonexistent/ca.pem"},
      {"a key file as CA", {certs_->serverKey(), "", ""}, certs_->serverKey()},
      {"certificate without key", {certs_->caFile(), certs_->clientCertificate(), ""}, "key"},
      {"a key that is not the certificate's",
       {certs_->caFile(), certs_->clientCertificate(), certs_->serverKey()},
       certs_->serverKey()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOptions o;
    o.address = "127.0.0.1:1";
    o.tls = c.tls;
    auto client = StoreClient::create(io_.executor(), o);
    ASSERT_FALSE(client);
    EXPECT_TRUE(contains(client.error().what(), c.named)) << client.error().what();
  }
}

// A cluster announces plain host:port pairs: the TLS settings apply to every node, each
// verified against the address it announces, for commands and the hub alike.
TEST_F(StoreSecureLinkTest, TlsClusterEveryNodeOverTls) {
  kestotest::RedisCluster cluster(3, 0, RedisAccess{"", "", certs_.get()});
  StoreOptions o;
  o.clusterSeeds = cluster.seeds();
  o.tls = tls();
  auto client = createClient(o);
  ASSERT_TRUE(client);
  for (int i = 0; i < 30; ++i) {
    auto set = cmd(*client, {"SET", "key-" + std::to_string(i), "v"});
    ASSERT_TRUE(set) << set.error().what();
  }
  for (auto keys : cluster.keysPerNode()) EXPECT_GT(keys, 0);

  auto joined = io_.run([&] { return client->hub().join({"ch"}); });
  ASSERT_TRUE(joined) << joined.error().what();
  auto published = cmd(*client, {std::string(client->publishCommand()), "ch", "!"});
  ASSERT_TRUE(published) << published.error().what();
  auto woken = io_.run([&] { return joined->next(Clock::now() + 10s); });
  ASSERT_TRUE(woken) << woken.error().what();
  EXPECT_EQ(*woken, HubWake::notified);

  o.tls = tls(certs_->otherCaFile());
  auto untrusting = createClient(o);
  ASSERT_TRUE(untrusting);
  auto refused = cmd(*untrusting, {"GET", "key-1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::unavailable) << refused.error().what();
  EXPECT_TRUE(contains(refused.error().what(), "certificate verify failed"))
      << refused.error().what();
}

// A store that changes the password under a running server: the commands fail as long as
// it refuses, and the refusal is logged once per outage, not once per connection attempt.
TEST_F(StoreSecureLinkTest, RefusalAfterAnOutageIsLoggedOncePerOutage) {
  auto captured = std::make_shared<kestotest::CapturingWriter>();
  setLogger(std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Writer>>{captured}));
  RedisServer redis(kAppUser);
  StoreOptions o;
  o.address = redis.address();
  o.user = "app";
  o.password = "app-secret";
  o.poolSize = 4;
  auto client = createClient(o);
  ASSERT_TRUE(client);

  const auto refusals = [&] {
    int n = 0;
    for (const auto& line : captured->take()) {
      EXPECT_FALSE(contains(line, "secret")) << line;
      if (contains(line, "redis refused a new connection")) ++n;
    }
    return n;
  };
  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    ASSERT_TRUE(cmd(*client, {"SET", "k", "v"}));
    redis.command({"ACL", "SETUSER", "app", "resetpass", ">changed-secret"});
    redis.command({"CLIENT", "KILL", "USER", "app"});
    for (int i = 0; i < 12; ++i) {
      auto r = cmd(*client, {"GET", "k"});
      ASSERT_FALSE(r);
    }
    EXPECT_EQ(refusals(), 1);
    redis.command({"ACL", "SETUSER", "app", "resetpass", ">app-secret"});
  }
  ASSERT_TRUE(cmd(*client, {"GET", "k"}));
}

}  // namespace
}  // namespace vevuzezu::server
