// The "storage" setting and its companions: one server or a cluster's seeds, over TCP or
// TLS, with a user, a password and a database; a scheme the server does not know is an
// error, and a password never reaches a log line.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestosrv/config/storage_settings.hpp"

namespace kestosrv::config {
namespace {

using nlohmann::json;

StorageTarget one(std::string address, std::string user = "", std::string password = "", int db = 0,
                  bool tls = false) {
  return {std::move(address), std::nullopt, std::move(user), std::move(password), db, tls};
}

StorageTarget cluster(std::string seeds, std::string user = "", std::string password = "",
                      bool tls = false) {
  return {"", std::move(seeds), std::move(user), std::move(password), 0, tls};
}

TEST(StorageSetting, SchemesCredentialsAndDatabase) {
  const struct {
    const char* storage;
    StorageTarget expected;
  } cases[] = {
      {"redis://localhost:6379", one("localhost:6379")},
      {"redis://10.0.0.1:7000/3", one("10.0.0.1:7000", "", "", 3)},
      {"redis://:s3cret@h:1", one("h:1", "", "s3cret")},
      {"redis://alice:s3cret@h:1/2", one("h:1", "alice", "s3cret", 2)},
      {"redis://alice@h:1", one("h:1", "alice")},
      // The last '@' ends the credentials: a password may hold '@', ':' and '/'.
      {"redis://alice:p@ss:w/rd@[::1]:6380", one("[::1]:6380", "alice", "p@ss:w/rd")},
      {"redis://al%69ce:100%25%40@h:1", one("h:1", "alice", "100%@")},
      {"rediss://alice:pw@redis.example:6380/1", one("redis.example:6380", "alice", "pw", 1, true)},
      {"redis://", one("")},
      {"redis-cluster://127.0.0.1:7000", cluster("127.0.0.1:7000")},
      {"redis-cluster://a:7000,b:7001,[::1]:7002", cluster("a:7000,b:7001,[::1]:7002")},
      // Empty: still cluster mode, so the store client refuses it instead of quietly
      // using one server on localhost.
      {"redis-cluster://", cluster("")},
      {"rediss-cluster://bob:pw@a:1,b:2", cluster("a:1,b:2", "bob", "pw", true)},
      // No scheme at all: the store client's default address.
      {"localhost:6379", one("")},
      {"a:7000,b:7001", one("")},
      {"", one("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    auto t = parseStorage(c.storage);
    ASSERT_TRUE(t) << t.error().what();
    EXPECT_EQ(*t, c.expected);
  }
}

TEST(StorageSetting, UnknownSchemesAndBadPartsAreErrorsThatKeepThePasswordOut) {
  const struct {
    const char* storage;
    const char* named;  // the error names it
  } cases[] = {
      {"xxx://localhost:6379", "\"xxx://\""},
      // A typo in the scheme used to mean localhost:6379: another store.
      {"redis-clustre://a:1", "\"redis-clustre://\""},
      {"REDIS://localhost:6379", "\"REDIS://\""},
      {"rediss+cluster://u:hunter2@a:1", "\"rediss+cluster://\""},
      {"://a:1", "\"://\""},
      {"redis://u:hunter2@h:1/x", "invalid database number \"x\""},
      {"redis://u:hunter2@h:1/", "invalid database number"},
      {"redis://u:hunter2@h:1/-1", "invalid database number"},
      {"redis://u:hunter2%zz@h:1", "percent-encoding"},
      {"redis://u:hunter2%4@h:1", "percent-encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    auto t = parseStorage(c.storage);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().what().find(c.named), std::string::npos) << t.error().what();
    EXPECT_EQ(t.error().what().find("hunter2"), std::string::npos) << t.error().what();
  }
}

TEST(StorageSetting, RedactionReplacesThePasswordOnly) {
  const struct {
    const char* storage;
    const char* shown;
  } cases[] = {
      {"redis://localhost:6379", "redis://localhost:6379"},
      {"redis://:s3cret@h:1", "redis://:***@h:1"},
      {"redis://alice:s3cret@h:1/2", "redis://alice:***@h:1/2"},
      {"redis://alice@h:1", "redis://alice@h:1"},
      {"redis://alice:p@ss:w/rd@h:1", "redis://alice:***@h:1"},
      {"rediss-cluster://bob:pw@a:1,b:2", "rediss-cluster://bob:***@a:1,b:2"},
      // Whatever the scheme: the value of a fatal start may still hold a password.
      {"xxx://u:hunter2@h:1", "xxx://u:***@h:1"},
      {"u:hunter2@h:1", "u:hunter2@h:1"},  // no scheme: no credentials either
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactStorage(c.storage), c.shown) << c.storage;
}

TEST(StorageSetting, CompanionSettingsOverTheValue) {
  const struct {
    const char* name;
    json layer;
    const char* storage;
    const char* user;
    const char* password;
    std::optional<vevuzezu::server::StoreTls> tls;
  } cases[] = {
      {"from the value", json::object(), "redis://alice:pw@h:1", "alice", "pw", std::nullopt},
      {"password setting over the value",
       {{"storagepassword", "from-env"}},
       "redis://alice:pw@h:1",
       "alice",
       "from-env",
       std::nullopt},
      {"user and password settings alone",
       {{"storageuser", "bob"}, {"storagepassword", "x"}},
       "redis://h:1",
       "bob",
       "x",
       std::nullopt},
      {"TLS files ignored without TLS",
       {{"storagecafile", "/ca.pem"}},
       "redis://h:1",
       "",
       "",
       std::nullopt},
      {"TLS with the system's CAs", json::object(), "rediss://h:1", "", "",
       vevuzezu::server::StoreTls{}},
      {"TLS with a CA and a client certificate",
       {{"storagecafile", "/ca.pem"},
        {"storagecertificate", "/client.pem"},
        {"storagekey", "/client.key"}},
       "rediss-cluster://a:1",
       "",
       "",
       vevuzezu::server::StoreTls{"/ca.pem", "/client.pem", "/client.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    auto s = readStorageSettings(config, c.storage);
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(s->target.user, c.user);
    EXPECT_EQ(s->target.password, c.password);
    ASSERT_EQ(s->tls.has_value(), c.tls.has_value());
    if (c.tls) {
      EXPECT_EQ(s->tls->caFile, c.tls->caFile);
      EXPECT_EQ(s->tls->certificateFile, c.tls->certificateFile);
      EXPECT_EQ(s->tls->keyFile, c.tls->keyFile);
    }
  }

  Config halfCertificate;
  halfCertificate.addLayer({{"storagecertificate", "/client.pem"}});
  auto refused = readStorageSettings(halfCertificate, "rediss://h:1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("storagekey"), std::string::npos);
}

}  // namespace
}  // namespace kestosrv::config
