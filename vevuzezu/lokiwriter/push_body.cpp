/*
 * Builds the JSON text of a Loki push by appending to one string. lokiPushBody gathers labels,
 * level and messages into a single LokiStream, and encodeLokiPayload walks that structure to write
 * it out. Names, values and lines all pass through appendString, so they are escaped alike.
 */
#include "vevuzezu/lokiwriter/push_body.hpp"

#include "vevuzezu/log/json_text.hpp"

namespace vevuzezu {
namespace {

void appendString(std::string& out, std::string_view s) {
  log::appendJsonString(out, s, log::JsonEscape::html);
}

}  // namespace

std::string encodeLokiPayload(const LokiPayload& payload) {
  std::string out = "{\"streams\":[";
  bool firstStream = true;
  for (const LokiStream& stream : payload.Streams) {
    // The comma goes before every element but the first, here and in the loops below, so empty
    // lists stay valid: no streams gives {"streams":[]}.
    if (!firstStream) out.push_back(',');
    firstStream = false;
    out.append("{\"stream\":{");
    bool firstLabel = true;
    for (const auto& [name, value] : stream.Stream) {  // std::map: byte order of names
      if (!firstLabel) out.push_back(',');
      firstLabel = false;
      appendString(out, name);
      out.push_back(':');
      appendString(out, value);
    }
    out.append("},\"values\":[");
    bool firstValue = true;
    for (const auto& value : stream.Values) {
      if (!firstValue) out.push_back(',');
      firstValue = false;
      out.push_back('[');
      bool firstItem = true;
      for (const std::string& item : value) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        appendString(out, item);
      }
      out.push_back(']');
    }
    out.append("]}");
  }
  out.append("]}");
  return out;
}

std::string lokiTimestamp(std::chrono::system_clock::time_point when) {
  // The cast drops the fraction of a millisecond: 1.2345678 s after the epoch becomes 1234, then
  // "1234000000".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return std::to_string(ms) + "000000";
}

std::string lokiPushBody(const std::map<std::string, std::string>& labels, std::string_view level,
                         std::string_view timestamp, std::string_view message) {
  return lokiPushBody(labels, level, timestamp, std::vector<std::string>{std::string(message)});
}

std::string lokiPushBody(const std::map<std::string, std::string>& labels, std::string_view level,
                         std::string_view timestamp, const std::vector<std::string>& messages) {
  LokiStream stream;
  stream.Stream = labels;
  // Set on the stream's own copy, so the caller's labels stay unchanged.
  stream.Stream["level"] = std::string(level);
  // Messages "a" and "b" become two pairs that repeat the same stamp.
  for (const auto& message : messages) stream.Values.push_back({std::string(timestamp), message});
  LokiPayload payload;
  payload.Streams.push_back(std::move(stream));
  return encodeLokiPayload(payload);
}

}  // namespace vevuzezu
