/*
 * Assembles the JSON log line directly in one string, passing each value through appendJsonString
 * so that quotes or line breaks in a message cannot break the line.
 */
#include "vevuzezu/log/json_line.hpp"

#include "vevuzezu/log/json_text.hpp"

namespace vevuzezu::log {

std::string formatLine(Level level, std::string_view time, std::string_view message) {
  std::string line;
  // The 48 covers 30 bytes of fixed text, 6 quotes and a level name of up to 8; only escaping can
  // outgrow it.
  line.reserve(48 + time.size() + message.size());
  line.append("{\"level\":");
  appendJsonString(line, levelName(level));
  line.append(",\"time\":");
  appendJsonString(line, time);
  if (!message.empty()) {
    line.append(",\"message\":");
    appendJsonString(line, message);
  }
  line.append("}\n");
  return line;
}

}  // namespace vevuzezu::log
