#pragma once
// Loki's JSON push format, as much of it as one log line needs: one stream with its
// labels and one [time stamp, line] value.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vevuzezu {

struct LokiStream {
  std::map<std::string, std::string> Stream;     // "stream": the labels
  std::vector<std::vector<std::string>> Values;  // "values": [time stamp, line] pairs
};

struct LokiPayload {
  std::vector<LokiStream> Streams;  // "streams"
};

// Compact JSON; labels in byte order of their names; <, > and & in strings escaped as
// \u003c, \u003e and \u0026. Never fails: text that is not UTF-8 becomes U+FFFD.
std::string encodeLokiPayload(const LokiPayload& payload);

// Whole milliseconds since the Unix epoch followed by "000000": nanoseconds at millisecond
// resolution, as the push API takes them.
std::string lokiTimestamp(std::chrono::system_clock::time_point when);

// The whole push body for one line: the configured labels with "level" set (replacing a
// configured label of that name), and one value.
std::string lokiPushBody(const std::map<std::string, std::string>& labels, std::string_view level,
                         std::string_view timestamp, std::string_view message);

// The same for several lines of one level, one value each, in order, all with the one
// time stamp of the push.
std::string lokiPushBody(const std::map<std::string, std::string>& labels, std::string_view level,
                         std::string_view timestamp, const std::vector<std::string>& messages);

}  // namespace vevuzezu
