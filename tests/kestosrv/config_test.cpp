// The layered configuration: lookup through the layers, the typed getters' parsing
// rules, the environment layer and the file layers; and the settings read from it.

#include "kestosrv/config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>

#include "kestosrv/config/layers.hpp"
#include "kestosrv/config/router_settings.hpp"
#include "kestosrv/config/server_settings.hpp"
#include "kestosrv/config/settings.hpp"
#include "kestosrv/http/connection_limit.hpp"
#include "tests/support/kestosrv_process.hpp"

namespace kestosrv::config {
namespace {

using nlohmann::json;

// Feeds json layers into Config and checks what comes out at three levels: raw lookup, typed
// getters and the settings structs read from them. A lookup tries the layers in the order they
// were added and stops at the first that holds the whole dotted path; the getter then parses that
// value or returns the caller's fallback, without trying a lower layer. environmentLayer and
// loadFileLayer produce such layers from variables and from a file. readSettings and
// readRouterOptions sit on top and supply the fallbacks, so an unusable value ends as a default
// and not as an error.
Config oneLayer(const json& value) {
  Config c;
  c.addLayer(json{{"k", value}});
  return c;
}

// Nothing is converted to text: the number 9000 gives the fallback although "9000" would be
// accepted. An empty text is a present value and is returned as it is.
TEST(ConfigGetters, StringTakesOnlyText) {
  const struct {
    json value;
    std::string expected;
  } cases[] = {
      {"9000", "9000"},
      {"", ""},
      {9000, "dflt"},
      {9000.5, "dflt"},
      {true, "dflt"},
      {nullptr, "dflt"},
      {json::array({"a"}), "dflt"},
      {json::object(), "dflt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oneLayer(c.value).getString("k", "dflt"), c.expected) << c.value.dump();
  }
  EXPECT_EQ(Config().getString("k", "dflt"), "dflt");
}

// Twelve exact spellings are accepted, so "tRuE", "yes" and " true" are not. In the accepted rows
// the fallback is the opposite of the expected value, which proves that the text was parsed. In
// the other rows the two are equal: "no" with fallback true gives true. The numbers 1 and 0 are
// unusable, unlike the texts "1" and "0".
TEST(ConfigGetters, BoolParsesItsTexts) {
  const struct {
    json value;
    bool fallback;
    bool expected;
  } cases[] = {
      {true, false, true},
      {false, true, false},
      {"1", false, true},
      {"t", false, true},
      {"T", false, true},
      {"TRUE", false, true},
      {"true", false, true},
      {"True", false, true},
      {"0", true, false},
      {"f", true, false},
      {"F", true, false},
      {"FALSE", true, false},
      {"false", true, false},
      {"False", true, false},
      {"tRuE", false, false},
      {"yes", false, false},
      {"no", true, true},
      {"", true, true},
      {" true", false, false},
      {1, false, false},
      {0, true, true},
      {nullptr, true, true},
      {json::array(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oneLayer(c.value).getBool("k", c.fallback), c.expected)
        << c.value.dump() << " fallback " << c.fallback;
  }
}

// Text must be a complete decimal integer within range, with an optional sign and no spaces, while
// a json number is cut toward zero: "1.9" gives the fallback 42, but 1.9 gives 1 and -1.9 gives
// -1. The range check on numbers matters because converting a double such as 1e300 to int64 is
// undefined in C++.
TEST(ConfigGetters, Int64ParsesTextAndTruncatesNumbers) {
  const struct {
    json value;
    std::int64_t expected;
  } cases[] = {
      {"86400", 86400},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 42},  // out of range: unusable
      {"abc", 42},
      {"", 42},
      {"-", 42},
      {"1.9", 42},
      {" 5", 42},
      {"5 ", 42},
      {"1_000", 42},
      {"0x10", 42},
      {1.9, 1},
      {-1.9, -1},
      {0.5, 0},
      {3600, 3600},
      {-3600, -3600},
      {1e300, 42},  // no int64 holds it
      {true, 42},
      {nullptr, 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oneLayer(c.value).getInt64("k", 42), c.expected) << c.value.dump();
  }
}

TEST(ConfigLookup, FirstLayerHoldingThePathWinsWhateverItsType) {
  Config c;
  // The layer added first has the highest priority, so this one plays the environment and the next
  // one the file.
  c.addLayer(json{{"listenport", 9000}, {"a", {{"b", "env"}}}});
  c.addLayer(json{{"listenport", "8081"}, {"only", "lower"}, {"a", {{"b", "file"}, {"c", "x"}}}});
  // The number in the upper layer hides the usable text below it.
  EXPECT_EQ(c.getString("listenport", "8080"), "8080");
  EXPECT_EQ(c.getString("only", ""), "lower");
  EXPECT_EQ(c.getString("a.b", ""), "env");
  EXPECT_EQ(c.getString("a.c", ""), "x");  // a.c is missing above: the whole path decides
  // In the upper layer a.b is the text "env" and in the lower one "file". Neither can be descended
  // into, so the longer path is missing.
  EXPECT_EQ(c.lookup("a.b.c"), nullptr);
  EXPECT_EQ(c.lookup("missing"), nullptr);
  // A path may also end on an inner object, which lookup returns whole. The null check must come
  // first, because the next line dereferences the pointer.
  ASSERT_NE(c.lookup("a"), nullptr);
  EXPECT_TRUE(c.lookup("a")->is_object());
}

TEST(EnvironmentLayer, TakesOnlyDoubleUnderscoreNamesAsLowerCasePaths) {
  const json layer = environmentLayer({
      "KESTOSRV__LISTENPORT=9000",
      "KESTOSRV_LISTENADDRESS=ignored",  // one underscore
      "KESTOSRVX__STORAGE=ignored",
      "kestosrv__loglevel=ignored",  // the prefix is case-sensitive
      "OTHER=1",
      "KESTOSRV__SERVERNAME=a=b=c",    // split at the first "=" only
      "KESTOSRV__PUBLISHID \t=false",  // the name is trimmed
      "KESTOSRV__A_B=nested",
      "KESTOSRV__EMPTY=",
  });
  // A single underscore after the prefix separates path steps, so A_B becomes the nested a.b. A
  // variable with an empty value stays present as "", which hides lower layers instead of falling
  // through to them.
  const json expected = {
      {"listenport", "9000"},   {"servername", "a=b=c"}, {"publishid", "false"},
      {"a", {{"b", "nested"}}}, {"empty", ""},
  };
  EXPECT_EQ(layer, expected);
  // With no variables the layer is an empty object and not null.
  EXPECT_EQ(environmentLayer({}), json::object());
}

TEST(EnvironmentLayer, ValuesAreAlwaysText) {
  Config c;
  c.addLayer(environmentLayer({"KESTOSRV__INVITATIONTIMEOUT=1.9", "KESTOSRV__PUBLISHID=F"}));
  // Text "1.9" is not an integer; the number 1.9 in a file would be.
  EXPECT_EQ(c.getInt64("invitationtimeout", 86400), 86400);
  // "F" is one of the accepted spellings, so values that arrive as text still work for bool
  // settings.
  EXPECT_FALSE(c.getBool("publishid", true));
}

// Gives each test its own temporary directory, with one configuration file name inside it. Tests
// that loop over texts rewrite that same file.
class FileLayer : public ::testing::Test {
 protected:
  // Returns the path after the temporary stream has closed, so the text can be read back at once.
  // Opening truncates, so a shorter text leaves nothing of the previous case, and binary mode
  // keeps the bytes unchanged.
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_.path() / "kestosrv.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  kestotest::TempDir dir_;
};

// Parsing stops after the first complete value, so {"x": 1}{"y": 2} yields just x and garbage
// after the object is ignored. An empty object is a valid layer, distinct from nullopt, which
// stands for a non-object, cut-off or empty text.
TEST_F(FileLayer, FirstValueMustBeAnObject) {
  const struct {
    std::string text;
    std::optional<json> expected;
  } cases[] = {
      {R"({"listenport": "8081"})", json{{"listenport", "8081"}}},
      {R"({"a": {"b": 1.5}} trailing {{{ garbage)", json{{"a", {{"b", 1.5}}}}},
      {R"({"x": 1}{"y": 2})", json{{"x", 1}}},
      {"  \n{}\n", json::object()},
      {R"(["listenport"])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"listenport": )", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadFileLayer(write(c.text)), c.expected) << c.text;
  }
}

TEST_F(FileLayer, MissingFileOrDirectoryIsAbsent) {
  EXPECT_EQ(loadFileLayer(dir_.path() / "nope.json"), std::nullopt);
  // The path exists here but is a directory, and that gives the same result as a missing file.
  EXPECT_EQ(loadFileLayer(dir_.path()), std::nullopt);
}

TEST(Settings, DefaultsAndTypedValues) {
  // These defaults apply when no layer has the setting and differ from the written default
  // document: loglevel is "info" here and "debug" there, and the server texts are empty here.
  const Settings d = readSettings(Config());
  EXPECT_EQ(d.loglevel, "info");
  EXPECT_EQ(d.listenaddress, "localhost");
  EXPECT_EQ(d.listenport, "8080");
  EXPECT_EQ(d.servername, "");
  EXPECT_EQ(d.serverdescription, "");
  EXPECT_EQ(d.privatekey, "");
  EXPECT_EQ(d.publickey, "");
  EXPECT_TRUE(d.publishid);
  EXPECT_EQ(d.storage, "redis://localhost:6379");
  EXPECT_EQ(d.invitationtimeout, 86400);

  Config c;
  // One layer shows three getter rules together: 1.9 is cut to 1, the text "false" is parsed, and
  // the number 9000 is no text, so listenport falls back to "8080".
  c.addLayer(json{{"invitationtimeout", 1.9}, {"publishid", "false"}, {"listenport", 9000}});
  const Settings s = readSettings(c);
  EXPECT_EQ(s.invitationtimeout, 1);
  EXPECT_FALSE(s.publishid);
  EXPECT_EQ(s.listenport, "8080");
}

// The comparison is case-sensitive, and an unknown name gives nullopt instead of a default level,
// so the caller has to handle it.
TEST(Settings, ThresholdComparesExactly) {
  using vevuzezu::log::Level;
  EXPECT_EQ(thresholdFor("debug"), Level::debug);
  EXPECT_EQ(thresholdFor("info"), Level::info);
  EXPECT_EQ(thresholdFor("disabled"), Level::disabled);
  for (const char* other : {"INFO", "warn", "Debug", "", "error"}) {
    EXPECT_EQ(thresholdFor(other), std::nullopt) << other;
  }
}

TEST(Settings, RouterLimitsPullPortionAndHashingPool) {
  const struct {
    const char* name;
    json layer;
    // Rows are filled by position, so the expected numbers must follow the order of these fields.
    std::int64_t lookupKeys, messages, messageSize;
    std::int64_t pullMessages, pullBytes, messageTtl;
    std::size_t threads, queue;
    std::int64_t storeReplicas;
  } cases[] = {
      {"defaults", json::object(), 256, 100, 8 << 20, 100, 16 << 20, 0, 0, 4, 0},
      {"set",
       json{{"maxlookupkeys", 10},
            {"maxmessages", "3"},
            {"maxmessagesize", 1000},
            {"maxpullmessages", 7},
            {"maxpullbytes", "65536"},
            {"messagettl", 3600},
            {"hashthreads", 2},
            {"hashqueue", 0},
            {"storereplicas", "2"}},
       10, 3, 1000, 7, 65536, 3600, 2, 0, 2},
      {"unusable values give the defaults",
       json{{"maxlookupkeys", 0},
            {"maxmessages", -1},
            {"maxmessagesize", "big"},
            {"maxpullmessages", 0},
            {"maxpullbytes", -5},
            {"messagettl", -1},
            {"hashthreads", -3},
            {"hashqueue", -1},
            {"storereplicas", -1}},
       256, 100, 8 << 20, 100, 16 << 20, 0, 0, 4, 0},
      {"more replicas than any deployment runs give the default", json{{"storereplicas", 65}}, 256,
       100, 8 << 20, 100, 16 << 20, 0, 0, 4, 0},
  };
  // Zero is not treated alike everywhere: hashqueue 0 is kept, while maxlookupkeys 0 falls back to
  // 256. Negative values give the default too, so hashqueue -1 becomes 4 and never reaches the
  // unsigned field as a huge number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    const auto o = readRouterOptions(config);
    EXPECT_EQ(o.limits.maxLookupKeys, c.lookupKeys);
    EXPECT_EQ(o.limits.maxMessages, c.messages);
    EXPECT_EQ(o.limits.maxMessageSize, c.messageSize);
    EXPECT_EQ(o.pull.maxMessages, c.pullMessages);
    EXPECT_EQ(o.pull.maxBytes, c.pullBytes);
    EXPECT_EQ(o.pull.messageTtl, c.messageTtl);
    EXPECT_EQ(o.hashing.threads, c.threads);
    EXPECT_EQ(o.hashing.queue, c.queue);
    EXPECT_EQ(o.storeReplicas, c.storeReplicas);
  }
}

TEST(Settings, StoreBounds) {
  const struct {
    const char* name;
    json layer;
    std::int64_t mailboxMessages, mailboxBytes, invitationRetention, receiptRetention, forwardQueue;
  } cases[] = {
      {"defaults", json::object(), 10000, 256LL << 20, 604800, 2592000, 100000},
      {"set",
       json{{"maxmailboxmessages", 50},
            {"maxmailboxbytes", "1048576"},
            {"invitationretention", 3600},
            {"receiptretention", 86400},
            {"maxforwardqueue", 10}},
       50, 1 << 20, 3600, 86400, 10},
      {"unusable values give the defaults",
       json{{"maxmailboxmessages", 0},
            {"maxmailboxbytes", -1},
            {"invitationretention", "a week"},
            {"receiptretention", 0},
            {"maxforwardqueue", -10}},
       10000, 256LL << 20, 604800, 2592000, 100000},
  };
  // The unusable row mixes zero, negative values and text across the settings, and all five return
  // to their defaults. Numeric text is accepted: "1048576" equals 1 << 20.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.addLayer(c.layer);
    // Copies the bounds out of the temporary options object, which is gone after this statement.
    const auto b = readRouterOptions(config).bounds;
    EXPECT_EQ(b.maxMailboxMessages, c.mailboxMessages);
    EXPECT_EQ(b.maxMailboxBytes, c.mailboxBytes);
    EXPECT_EQ(b.invitationRetention, c.invitationRetention);
    EXPECT_EQ(b.receiptRetention, c.receiptRetention);
    EXPECT_EQ(b.maxForwardQueue, c.forwardQueue);
  }
}

std::int64_t secs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Every integer key reaches its own field of the settings record: with nothing configured
// each field holds its default, and with every key set at once to a value of its own each
// field holds its key's value (so two readers swapping keys cannot go unseen).
TEST(ServerSettings, EveryIntegerKeyReachesItsField) {
  using S = ServerSettings;
  const auto autoLongPolls =
      static_cast<std::int64_t>(std::max<std::size_t>(http::defaultConnectionLimit() / 10 * 9, 1));
  const struct {
    const char* key;
    std::int64_t fallback;
    std::int64_t (*field)(const S&);
  } cases[] = {
      {"invitationtimeout", 86400, [](const S& s) { return s.general.invitationtimeout; }},
      {"bodylimit", 64LL << 20, [](const S& s) { return std::int64_t(s.bodyLimit); }},
      {"plaintextlimit", 64LL << 20, [](const S& s) { return std::int64_t(s.plaintextLimit); }},
      {"keytextlimit", 16384, [](const S& s) { return std::int64_t(s.keyTextLimit); }},
      {"headtimeout", 10, [](const S& s) { return std::int64_t(secs(s.http.headTimeout)); }},
      {"bodytimeout", 30, [](const S& s) { return std::int64_t(secs(s.http.bodyTimeout)); }},
      {"minbodyrate", 1024, [](const S& s) { return std::int64_t(s.http.minBodyRate); }},
      {"idletimeout", 75, [](const S& s) { return std::int64_t(secs(s.http.idleTimeout)); }},
      {"writetimeout", 30, [](const S& s) { return std::int64_t(secs(s.http.writeTimeout)); }},
      {"keepaliveidle", 60, [](const S& s) { return std::int64_t(s.http.keepAlive.idleSeconds); }},
      {"keepaliveinterval", 10,
       [](const S& s) { return std::int64_t(s.http.keepAlive.intervalSeconds); }},
      {"keepalivecount", 3, [](const S& s) { return std::int64_t(s.http.keepAlive.probes); }},
      {"maxconnections", std::int64_t(http::defaultConnectionLimit()),
       [](const S& s) { return std::int64_t(s.http.connections->max()); }},
      {"wsmessagelimit", 1 << 20,
       [](const S& s) { return std::int64_t(s.webSockets.messageLimit); }},
      {"draintime", 10, [](const S& s) { return std::int64_t(s.drainTime.count()); }},
      {"maxlookupkeys", 256, [](const S& s) { return s.router.limits.maxLookupKeys; }},
      {"maxmessages", 100, [](const S& s) { return s.router.limits.maxMessages; }},
      {"maxmessagesize", 8 << 20, [](const S& s) { return s.router.limits.maxMessageSize; }},
      {"maxpullmessages", 100, [](const S& s) { return s.router.pull.maxMessages; }},
      {"maxpullbytes", 16 << 20, [](const S& s) { return s.router.pull.maxBytes; }},
      {"messagettl", 0, [](const S& s) { return s.router.pull.messageTtl; }},
      {"pulllease", 120, [](const S& s) { return s.router.pull.leaseSeconds; }},
      {"replaywindow", 600, [](const S& s) { return s.router.replayWindow; }},
      {"hashthreads", 0, [](const S& s) { return std::int64_t(s.router.hashing.threads); }},
      {"hashqueue", 4, [](const S& s) { return std::int64_t(s.router.hashing.queue); }},
      {"maxmailboxmessages", 10000, [](const S& s) { return s.router.bounds.maxMailboxMessages; }},
      {"maxmailboxbytes", 256LL << 20, [](const S& s) { return s.router.bounds.maxMailboxBytes; }},
      {"invitationretention", 604800,
       [](const S& s) { return s.router.bounds.invitationRetention; }},
      {"receiptretention", 2592000, [](const S& s) { return s.router.bounds.receiptRetention; }},
      {"maxforwardqueue", 100000, [](const S& s) { return s.router.bounds.maxForwardQueue; }},
      {"storereplicas", 0, [](const S& s) { return s.router.storeReplicas; }},
      {"maxlongpolls", autoLongPolls,
       [](const S& s) { return std::int64_t(s.router.maxLongPolls); }},
      {"maxlongpollbytes", 256LL << 20,
       [](const S& s) { return std::int64_t(s.router.maxLongPollBytes); }},
  };
  const auto defaults = readServerSettings(Config());
  json all = json::object();
  std::int64_t value = 2;  // within every range, and distinct for every key
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.field(defaults), c.fallback);
    all[c.key] = value++;
  }
  const auto set = readServerSettings([&] {
    Config config;
    config.addLayer(all);
    return config;
  }());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.field(set), all[c.key].get<std::int64_t>());
  }
}

}  // namespace
}  // namespace kestosrv::config
