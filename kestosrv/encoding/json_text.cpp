#include "kestosrv/encoding/json_text.hpp"

#include "vevuzezu/log/json_text.hpp"

namespace kestosrv::encoding {

namespace {

using vevuzezu::log::appendJsonString;
using vevuzezu::log::JsonEscape;

// Writes `value` as nlohmann's dump lays it out (a member or element per line when
// indenting, "key": value, empty containers as {} and []), with every string escaped by
// appendJsonString and every other scalar as dump writes it.
void appendValue(std::string& out, const nlohmann::json& value, int indent, int level) {
  const auto newline = [&](int depth) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  };
  if (value.is_string()) {
    appendJsonString(out, value.get_ref<const std::string&>(), JsonEscape::html);
  } else if (value.is_object()) {
    if (value.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      appendJsonString(out, key, JsonEscape::html);
      out.append(indent < 0 ? ":" : ": ");
      appendValue(out, member, indent, level + 1);
    }
    newline(level);
    out.push_back('}');
  } else if (value.is_array()) {
    if (value.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      appendValue(out, element, indent, level + 1);
    }
    newline(level);
    out.push_back(']');
  } else {
    out.append(value.dump());
  }
}

}  // namespace

std::string marshalJson(const nlohmann::json& value, int indent) {
  std::string out;
  appendValue(out, value, indent, 0);
  return out;
}

}  // namespace kestosrv::encoding
