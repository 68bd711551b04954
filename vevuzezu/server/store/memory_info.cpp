/*
 * Finds fields by name in the text of INFO memory and turns them into a StoreMemory, failing
 * without the two numbers the decision rests on and using defaults for the others.
 */
#include "vevuzezu/server/store/memory_info.hpp"

#include <charconv>
#include <optional>

namespace vevuzezu::server {

namespace {

std::optional<std::string_view> field(std::string_view info, std::string_view name) {
  std::size_t at = 0;
  while (at < info.size()) {
    std::size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The colon must follow at once, so that "used_memory" does not match the line of
    // "used_memory_rss".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::int64_t> number(std::string_view info, std::string_view name) {
  const auto text = field(info, name);
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  // The whole value must be digits with an optional minus: "12M" stops at the M and counts as
  // missing.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

Result<StoreMemory> parseMemoryInfo(std::string_view info) {
  const auto used = number(info, "used_memory");
  const auto max = number(info, "maxmemory");
  if (!used || !max) return Error(ErrorCode::unavailable, "unexpected reply to INFO memory");
  StoreMemory m;
  // A store that does not report this field has nothing subtracted.
  m.used = *used - number(info, "mem_not_counted_for_evict").value_or(0);
  m.maxMemory = *max;
  m.policy = std::string(field(info, "maxmemory_policy").value_or(""));
  return m;
}

}  // namespace vevuzezu::server
