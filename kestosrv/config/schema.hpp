#pragma once
// Every configuration key of the server in one table: its kind, its default, for an
// integer the values it accepts and their unit, and what it means. Each key is spelled
// here only: the readers name their entry through intSetting("...") and its kin, which
// do not compile for a key the table lacks, and take the default from the entry. The
// README's configuration table lists the same keys with the same defaults, ranges and
// units (settings_schema_test compares them).
//
// Every integer goes through readInt, so a value that is missing, not an integer or
// outside its range gives the default, checked in one place. Where 0 has a meaning of its
// own (off, automatic, until pulled, derived from another figure), the range starts at 0
// and the reader turns 0 into that meaning.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "kestosrv/config/config.hpp"

namespace kestosrv::config {

enum class SettingKind { integer, text, boolean, keyPairs };

struct Setting {
  std::string_view key;
  SettingKind kind;
  std::string_view meaning;  // one line; the README says more
  // The default, in the member of the setting's kind (a keyPairs setting has none).
  std::int64_t defaultInt = 0;
  std::string_view defaultText = {};
  bool defaultBool = false;
  // Integers only: the values taken, both ends included, and what they count.
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::string_view unit = {};
};

inline constexpr std::int64_t kNoMaximum = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kNoMinimum = std::numeric_limits<std::int64_t>::min();
// The longest time-out of the HTTP layer and of the drain.
inline constexpr std::int64_t kMaxSeconds = 86400;
// The kernel takes at most 32,767 seconds and 127 probes.
inline constexpr std::int64_t kMaxKeepAliveSeconds = 32767;
inline constexpr std::int64_t kMaxKeepAliveProbes = 127;
inline constexpr std::int64_t kMaxHashThreads = 1024;
inline constexpr std::int64_t kMaxHashQueue = 1 << 20;
// More replicas than any deployment runs: a larger value is a mistake, not a wish.
inline constexpr std::int64_t kMaxStoreReplicas = 64;

// The rows of the table, one builder per kind.
consteval Setting textRow(std::string_view key, std::string_view fallback,
                          std::string_view meaning) {
  return {.key = key, .kind = SettingKind::text, .meaning = meaning, .defaultText = fallback};
}
consteval Setting booleanRow(std::string_view key, bool fallback, std::string_view meaning) {
  return {.key = key, .kind = SettingKind::boolean, .meaning = meaning, .defaultBool = fallback};
}
consteval Setting keyPairsRow(std::string_view key, std::string_view meaning) {
  return {.key = key, .kind = SettingKind::keyPairs, .meaning = meaning};
}
consteval Setting integerRow(std::string_view key, std::int64_t fallback, std::int64_t min,
                             std::int64_t max, std::string_view unit, std::string_view meaning) {
  return {.key = key,
          .kind = SettingKind::integer,
          .meaning = meaning,
          .defaultInt = fallback,
          .min = min,
          .max = max,
          .unit = unit};
}

inline constexpr Setting kSettings[] = {
    // The listener and the server's identity.
    textRow("listenaddress", "localhost", "host to listen on"),
    textRow("listenport", "8080", "port to listen on"),
    textRow("loglevel", "info", "log threshold: debug, info or disabled"),
    textRow("servername", "", "name published at /id"),
    textRow("serverdescription", "", "description published at /id"),
    textRow("privatekey", "", "the server's secret key text; generated on first start"),
    textRow("publickey", "", "the server's public key text; generated on first start"),
    booleanRow("publishid", true, "whether /id is served"),
    keyPairsRow("previouskeys", "earlier key pairs that requests are still opened with"),
    textRow("tlscertificate", "", "PEM file of the listener's certificate chain; empty: no TLS"),
    textRow("tlskey", "", "PEM file of the listener's private key; empty: no TLS"),
    textRow("metricsaddress", "localhost", "host of the operators' listener; empty: every one"),
    textRow("metricsport", "9464", "port of the operators' listener; empty: none"),
    // The store.
    textRow("storage", "redis://localhost:6379", "the store's URL"),
    textRow("storageuser", "", "the store's ACL user; empty: the one in storage"),
    textRow("storagepassword", "", "the store's password; empty: the one in storage"),
    textRow("storagecafile", "", "PEM file of the store's CA; empty: the system's CAs"),
    textRow("storagecertificate", "", "PEM file of a client certificate for the store"),
    textRow("storagekey", "", "PEM file of the key of that client certificate"),
    // What one request may bring.
    integerRow("bodylimit", 64LL << 20, 1, kNoMaximum, "bytes", "of a request body"),
    integerRow("plaintextlimit", 0, 0, kNoMaximum, "bytes",
               "of a request's plaintext, once opened; 0: the body limit"),
    integerRow("keytextlimit", 16LL << 10, 1, kNoMaximum, "bytes",
               "of the key text of a request's keys"),
    integerRow("invitationtimeout", 86400, kNoMinimum, kNoMaximum, "milliseconds",
               "cap on invitation lifetimes"),
    // Connections.
    integerRow("headtimeout", 10, 1, kMaxSeconds, "seconds", "for a whole request head"),
    integerRow("bodytimeout", 30, 1, kMaxSeconds, "seconds", "a request body may make no progress"),
    integerRow("minbodyrate", 1024, 0, kNoMaximum, "octets a second",
               "a request body must average; 0: no rate"),
    integerRow("idletimeout", 75, 1, kMaxSeconds, "seconds",
               "a keep-alive connection may wait idle"),
    integerRow("writetimeout", 30, 1, kMaxSeconds, "seconds", "a response may make no progress"),
    integerRow("maxconnections", 0, 0, kNoMaximum, "connections",
               "open client connections; 0: from the file limit"),
    integerRow("refusalrate", 50, 0, kNoMaximum, "refusals a second",
               "from one address before its refusals wait; 0: never"),
    integerRow("refusalpause", 1000, 1, 60000, "milliseconds",
               "a refusal of such an address waits"),
    integerRow("wsmessagelimit", 1LL << 20, 1, kNoMaximum, "bytes", "of one WebSocket message"),
    integerRow("keepaliveidle", 60, 1, kMaxKeepAliveSeconds, "seconds",
               "silent before the first TCP keep-alive probe"),
    integerRow("keepaliveinterval", 10, 1, kMaxKeepAliveSeconds, "seconds",
               "between TCP keep-alive probes"),
    integerRow("keepalivecount", 3, 1, kMaxKeepAliveProbes, "probes",
               "unanswered before a connection counts as dead"),
    // The router: requests, pulls, the store's bounds, password hashing.
    integerRow("maxlookupkeys", 256, 1, kNoMaximum, "lookup keys", "in one pull"),
    integerRow("maxmessages", 100, 1, kNoMaximum, "messages", "stored by one request"),
    integerRow("maxmessagesize", 8LL << 20, 1, kNoMaximum, "bytes", "of one serialized message"),
    integerRow("maxpullmessages", 100, 1, kNoMaximum, "messages", "one pull reply carries"),
    integerRow("maxpullbytes", 16LL << 20, 1, kNoMaximum, "bytes",
               "of messages one pull reply carries, its first excepted"),
    integerRow("messagettl", 0, 0, kNoMaximum, "seconds",
               "a stored message waits to be pulled; 0: until pulled"),
    integerRow("pulllease", 120, 1, kNoMaximum, "seconds",
               "a pulled message stays reserved for its reply"),
    integerRow("replaywindow", 600, 0, kNoMaximum, "seconds",
               "a signed request may take to arrive; 0: off"),
    integerRow("hashthreads", 0, 0, kMaxHashThreads, "threads",
               "hashing invitation passwords; 0: cores - 1, at least 1"),
    integerRow("hashqueue", 4, 0, kMaxHashQueue, "hashes", "that may wait for a thread"),
    integerRow("maxmailboxmessages", 10'000, 1, kNoMaximum, "messages", "one lookup key holds"),
    integerRow("maxmailboxbytes", 256LL << 20, 1, kNoMaximum, "bytes",
               "of messages one lookup key holds"),
    integerRow("invitationretention", 7LL * 24 * 3600, 1, kNoMaximum, "seconds",
               "an invitation's keys live in the store"),
    integerRow("receiptretention", 30LL * 24 * 3600, 1, kNoMaximum, "seconds",
               "delivery receipts are kept"),
    integerRow("maxforwardqueue", 100'000, 1, kNoMaximum, "requests", "of nested forwarding kept"),
    integerRow("storereplicas", 0, 0, kMaxStoreReplicas, "replicas",
               "that must hold a request's writes before it is answered; 0: none"),
    // Waiting.
    integerRow("maxlongpolls", 0, 0, kNoMaximum, "long polls",
               "waiting at once; 0: nine tenths of the default connection cap"),
    integerRow("maxlongpollbytes", 256LL << 20, 0, kNoMaximum, "octets",
               "all waiting long polls may keep; 0: no bound"),
    integerRow("draintime", 10, 1, kMaxSeconds, "seconds",
               "requests under way may take to finish on SIGTERM or SIGINT"),
};

// The table's entry for `key`, of any kind; a key the table lacks does not compile.
consteval const Setting& setting(std::string_view key) {
  for (const auto& s : kSettings) {
    if (s.key == key) return s;
  }
  throw "not a setting of the table";
}

// The same, for a setting of one kind: a key of another kind does not compile either.
consteval const Setting& settingOfKind(std::string_view key, SettingKind kind) {
  const Setting& s = setting(key);
  if (s.kind != kind) throw "a setting of another kind";
  return s;
}
consteval const Setting& intSetting(std::string_view key) {
  return settingOfKind(key, SettingKind::integer);
}
consteval const Setting& textSetting(std::string_view key) {
  return settingOfKind(key, SettingKind::text);
}
consteval const Setting& boolSetting(std::string_view key) {
  return settingOfKind(key, SettingKind::boolean);
}

// The setting's value when it is an integer within its range, else its default.
std::int64_t readInt(const Config& config, const Setting& setting);
// The setting's value when it is text, else its default.
std::string readText(const Config& config, const Setting& setting);
// The same, for a setting whose default is taken from another one ("storageuser" from
// "storage"): `otherwise` when the value is not text.
std::string readText(const Config& config, const Setting& setting, std::string_view otherwise);
// The setting's value when it is true or false (JSON or text), else its default.
bool readBool(const Config& config, const Setting& setting);

}  // namespace kestosrv::config
