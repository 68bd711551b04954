/*
 * Answers typed lookups over a stack of JSON layers. Each getter asks lookup() for the first layer
 * holding the whole path, then converts what it finds or returns the fallback. The search is not
 * resumed after a failed conversion, so a value of the wrong type in a high layer hides a usable
 * one below it.
 */
#include "kestosrv/config/config.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

namespace kestosrv::config {

void Config::addLayer(nlohmann::json layer) { layers_.push_back(std::move(layer)); }

const nlohmann::json* Config::lookup(std::string_view key) const {
  for (const auto& layer : layers_) {
    const nlohmann::json* node = &layer;
    std::string_view rest = key;
    bool found = true;
    for (;;) {
      const auto dot = rest.find('.');
      // Without a dot left, substr(0, npos) takes all the rest. "a.b" looks up "a" in the layer,
      // then "b" inside what that gave.
      const std::string part(rest.substr(0, dot));
      // A path leading through a text or a number is missing from this layer only; the next layer
      // is still tried.
      if (!node->is_object()) {
        found = false;
        break;
      }
      const auto it = node->find(part);
      if (it == node->end()) {
        found = false;
        break;
      }
      node = &*it;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // A JSON null at the end of the path counts as found too, so it hides lower layers and makes
    // the getters return their fallback.
    if (found) return node;
  }
  return nullptr;
}

std::string Config::getString(std::string_view key, std::string_view fallback) const {
  const auto* v = lookup(key);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

bool Config::getBool(std::string_view key, bool fallback) const {
  const auto* v = lookup(key);
  if (v == nullptr) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return parseBoolText(v->get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

std::int64_t Config::getInt64(std::string_view key, std::int64_t fallback) const {
  const auto* v = lookup(key);
  if (v == nullptr) return fallback;
  if (v->is_string()) return parseInt64Text(v->get_ref<const std::string&>()).value_or(fallback);
  if (v->is_number()) {
    // File numbers are double-precision values; truncate toward zero. A value outside the
    // range of int64 has no meaningful conversion, so it counts as unusable.
    const double d = std::trunc(v->get<double>());
    // Negating the range test also refuses NaN, for which both comparisons are false. The upper
    // bound is excluded because 2^63 itself does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return fallback;
    return static_cast<std::int64_t>(d);
  }
  return fallback;
}

std::optional<bool> parseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseInt64Text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // from_chars accepts a minus but no plus, so the sign is taken off by hand; the digit check then
  // refuses a second one, as in "+-5".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value is reachable.
  std::string signedText(negative ? "-" : "");
  signedText += digits;
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // "9223372036854775808" passes the digit check but is one too large, which only `ec` reports.
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

}  // namespace kestosrv::config
