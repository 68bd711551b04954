#pragma once
// Every configuration key of the server in one table: its kind and, for an integer, the
// values it accepts and their unit. Every integer reader takes its value through readInt,
// so a value that is missing, not an integer or outside its range gives the reader's
// fallback, checked in one place. Where "0" has a meaning of its own (off, automatic,
// until pulled), the range starts at 0 and the reader turns it into that meaning. The
// defaults are those of the readers' option records; the README's table lists the same
// keys.

#include <cstdint>
#include <limits>
#include <string_view>

#include "kestosrv/config/config.hpp"

namespace kestosrv::config {

enum class SettingKind { integer, text, boolean, keyPairs };

struct Setting {
  std::string_view key;
  SettingKind kind;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::string_view unit = {};
};

inline constexpr std::int64_t kNoMaximum = std::numeric_limits<std::int64_t>::max();
// The longest time-out of the HTTP layer and of the drain.
inline constexpr std::int64_t kMaxSeconds = 86400;
// The kernel takes at most 32,767 seconds and 127 probes.
inline constexpr std::int64_t kMaxKeepAliveSeconds = 32767;
inline constexpr std::int64_t kMaxKeepAliveProbes = 127;
inline constexpr std::int64_t kMaxHashThreads = 1024;
inline constexpr std::int64_t kMaxHashQueue = 1 << 20;
// More replicas than any deployment runs: a larger value is a mistake, not a wish.
inline constexpr std::int64_t kMaxStoreReplicas = 64;

inline constexpr Setting kSettings[] = {
    {"listenaddress", SettingKind::text},
    {"listenport", SettingKind::text},
    {"loglevel", SettingKind::text},
    {"servername", SettingKind::text},
    {"serverdescription", SettingKind::text},
    {"privatekey", SettingKind::text},
    {"publickey", SettingKind::text},
    {"publishid", SettingKind::boolean},
    {"storage", SettingKind::text},
    {"storageuser", SettingKind::text},
    {"storagepassword", SettingKind::text},
    {"storagecafile", SettingKind::text},
    {"storagecertificate", SettingKind::text},
    {"storagekey", SettingKind::text},
    {"previouskeys", SettingKind::keyPairs},
    {"tlscertificate", SettingKind::text},
    {"tlskey", SettingKind::text},
    {"metricsaddress", SettingKind::text},
    {"metricsport", SettingKind::text},
    {"bodylimit", SettingKind::integer, 1, kNoMaximum, "bytes"},
    {"plaintextlimit", SettingKind::integer, 0, kNoMaximum, "bytes"},  // 0: the body limit
    {"keytextlimit", SettingKind::integer, 1, kNoMaximum, "bytes"},
    {"invitationtimeout", SettingKind::integer, std::numeric_limits<std::int64_t>::min(),
     kNoMaximum, "milliseconds"},
    {"headtimeout", SettingKind::integer, 1, kMaxSeconds, "seconds"},
    {"bodytimeout", SettingKind::integer, 1, kMaxSeconds, "seconds"},
    {"minbodyrate", SettingKind::integer, 0, kNoMaximum, "octets a second"},  // 0: no rate
    {"idletimeout", SettingKind::integer, 1, kMaxSeconds, "seconds"},
    {"writetimeout", SettingKind::integer, 1, kMaxSeconds, "seconds"},
    {"maxconnections", SettingKind::integer, 1, kNoMaximum,
     "connections"},  // 0 or less: from the file limit
    {"wsmessagelimit", SettingKind::integer, 1, kNoMaximum, "bytes"},
    {"keepaliveidle", SettingKind::integer, 1, kMaxKeepAliveSeconds, "seconds"},
    {"keepaliveinterval", SettingKind::integer, 1, kMaxKeepAliveSeconds, "seconds"},
    {"keepalivecount", SettingKind::integer, 1, kMaxKeepAliveProbes, "probes"},
    {"maxlookupkeys", SettingKind::integer, 1, kNoMaximum, "lookup keys"},
    {"maxmessages", SettingKind::integer, 1, kNoMaximum, "messages"},
    {"maxmessagesize", SettingKind::integer, 1, kNoMaximum, "bytes"},
    {"maxpullmessages", SettingKind::integer, 1, kNoMaximum, "messages"},
    {"maxpullbytes", SettingKind::integer, 1, kNoMaximum, "bytes"},
    {"messagettl", SettingKind::integer, 0, kNoMaximum, "seconds"},  // 0: kept until pulled
    {"pulllease", SettingKind::integer, 1, kNoMaximum, "seconds"},
    {"replaywindow", SettingKind::integer, 0, kNoMaximum, "seconds"},  // 0: off
    {"hashthreads", SettingKind::integer, 1, kMaxHashThreads,
     "threads"},  // 0 or out of range: automatic
    {"hashqueue", SettingKind::integer, 0, kMaxHashQueue, "hashes"},
    {"maxmailboxmessages", SettingKind::integer, 1, kNoMaximum, "messages"},
    {"maxmailboxbytes", SettingKind::integer, 1, kNoMaximum, "bytes"},
    {"invitationretention", SettingKind::integer, 1, kNoMaximum, "seconds"},
    {"receiptretention", SettingKind::integer, 1, kNoMaximum, "seconds"},
    {"maxforwardqueue", SettingKind::integer, 1, kNoMaximum, "requests"},
    {"storereplicas", SettingKind::integer, 0, kMaxStoreReplicas, "replicas"},
    {"maxlongpolls", SettingKind::integer, 1, kNoMaximum,
     "long polls"},  // 0 or less: from the connection cap
    {"maxlongpollbytes", SettingKind::integer, 0, kNoMaximum, "octets"},
    {"draintime", SettingKind::integer, 1, kMaxSeconds, "seconds"},
};

// The table's entry for the integer setting `key`; any other key does not compile.
consteval const Setting& intSetting(std::string_view key) {
  for (const auto& s : kSettings) {
    if (s.key == key && s.kind == SettingKind::integer) return s;
  }
  throw "not an integer setting of the table";
}

// The setting's value when it is an integer within the setting's range, else `fallback`.
std::int64_t readInt(const Config& config, const Setting& setting, std::int64_t fallback);

}  // namespace kestosrv::config
