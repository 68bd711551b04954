#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

std::int64_t readInt(const Config& config, const Setting& setting) {
  const auto v = config.getInt64(setting.key, setting.defaultInt);
  return v >= setting.min && v <= setting.max ? v : setting.defaultInt;
}

std::string readText(const Config& config, const Setting& setting) {
  return config.getString(setting.key, setting.defaultText);
}

std::string readText(const Config& config, const Setting& setting, std::string_view otherwise) {
  return config.getString(setting.key, otherwise);
}

bool readBool(const Config& config, const Setting& setting) {
  return config.getBool(setting.key, setting.defaultBool);
}

}  // namespace kestosrv::config
