// The envelope's bound settings: the plaintext bound (its own value when usable, the body
// limit otherwise) and the key text bound; and the server's previous key pairs, as a list
// or as the text an environment variable gives.

#include "kestosrv/config/envelope_settings.hpp"

#include <gtest/gtest.h>

namespace kestosrv::config {
namespace {

using nlohmann::json;

// Runs plaintextLimitSetting on single-layer configurations and expects the caller's body limit
// whenever the setting is missing, zero, negative or not a number.
TEST(EnvelopeSettings, PlaintextLimitFallsBackToTheBodyLimit) {
  constexpr std::uint64_t kBody = 5000;
  const struct {
    const char* name;
    json layer;
    std::uint64_t expected;
  } cases[] = {
      {"missing", json::object(), kBody},
      {"text", json{{"plaintextlimit", "1024"}}, 1024},
      {"number", json{{"plaintextlimit", 70000000}}, 70000000},
      {"zero", json{{"plaintextlimit", "0"}}, kBody},
      {"negative", json{{"plaintextlimit", "-5"}}, kBody},
      {"not a number", json{{"plaintextlimit", "lots"}}, kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    EXPECT_EQ(plaintextLimitSetting(config, kBody), c.expected);
  }
}

TEST(EnvelopeSettings, KeyTextLimitDefaultsTo16KiB) {
  const struct {
    const char* name;
    json layer;
    std::uint64_t expected;
  } cases[] = {
      {"missing", json::object(), 16384},
      {"text", json{{"keytextlimit", "4096"}}, 4096},
      {"number", json{{"keytextlimit", 65536}}, 65536},
      {"zero", json{{"keytextlimit", "0"}}, 16384},
      {"negative", json{{"keytextlimit", -1}}, 16384},
      {"not a number", json{{"keytextlimit", "big"}}, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    EXPECT_EQ(keyTextLimitSetting(config), c.expected);
  }
}

TEST(EnvelopeSettings, PreviousKeysAsAListOrAsText) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;  // public, private
  const struct {
    const char* name;
    json layer;
    Pairs expected;
  } cases[] = {
      {"missing", json::object(), {}},
      {"null", json{{"previouskeys", nullptr}}, {}},
      {"empty list", json{{"previouskeys", json::array()}}, {}},
      {"blank text", json{{"previouskeys", " \n, "}}, {}},
      {"list",
       json{{"previouskeys",
             json::array({json{{"publickey", "P1"}, {"privatekey", "S1"}},
                          json{{"privatekey", "S2"}, {"publickey", "P2"}, {"note", "2025"}}})}},
       {{"P1", "S1"}, {"P2", "S2"}}},
      {"text",
       json{{"previouskeys", "P1+/=:S1==, P2:S2\n\tP3:S3 ,"}},
       {{"P1+/=", "S1=="}, {"P2", "S2"}, {"P3", "S3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    auto pairs = previousKeysSetting(config);
    ASSERT_TRUE(pairs.ok()) << pairs.error().what();
    Pairs got;
    for (const auto& p : *pairs) got.emplace_back(p.Public, p.Private);
    EXPECT_EQ(got, c.expected);
  }
}

// A value that cannot be read ends start-up, naming the entry and never quoting it: it
// holds secret keys.
TEST(EnvelopeSettings, PreviousKeysThatCannotBeReadAreErrorsByEntry) {
  const std::string secret = "SECRETKEYTEXT";
  const struct {
    const char* name;
    json value;
    std::string error;
  } cases[] = {
      {"a number", 5,
       "previouskeys: neither a list of key pairs nor a text of <publickey>:<privatekey> "
       "entries"},
      {"an object", json{{"publickey", "P"}, {"privatekey", secret}},
       "previouskeys: neither a list of key pairs nor a text of <publickey>:<privatekey> "
       "entries"},
      {"a list entry without its secret key",
       json::array({json{{"publickey", "P"}, {"privatekey", secret}}, json{{"publickey", "P2"}}}),
       "previouskeys: entry 2: not an object with the key texts publickey and privatekey"},
      {"a list entry that is text", json::array({"P:" + secret}),
       "previouskeys: entry 1: not an object with the key texts publickey and privatekey"},
      {"a list entry with an empty key",
       json::array({json{{"publickey", ""}, {"privatekey", secret}}}),
       "previouskeys: entry 1: not an object with the key texts publickey and privatekey"},
      {"a text entry without ':'", "P:" + secret + " " + secret,
       "previouskeys: entry 2: not <publickey>:<privatekey>"},
      {"a text entry with two", "P:" + secret + ":" + secret,
       "previouskeys: entry 1: not <publickey>:<privatekey>"},
      {"a text entry without its public key", ":" + secret,
       "previouskeys: entry 1: not <publickey>:<privatekey>"},
      {"a text entry without its secret key",
       "P:", "previouskeys: entry 1: not <publickey>:<privatekey>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(json{{"previouskeys", c.value}});
    auto pairs = previousKeysSetting(config);
    ASSERT_FALSE(pairs.ok());
    EXPECT_EQ(pairs.error().what(), c.error);
    EXPECT_EQ(pairs.error().what().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace kestosrv::config
