#include "kestosrv/config/storage_settings.hpp"

#include <charconv>
#include <utility>

#include "kestosrv/config/schema.hpp"

namespace kestosrv::config {

namespace {

using vevuzezu::Error;

constexpr std::string_view kSchemeEnd = "://";
constexpr const Setting& kCertificate = textSetting("storagecertificate");
constexpr const Setting& kKey = textSetting("storagekey");

struct Scheme {
  std::string_view name;
  bool cluster;
  bool tls;
};
constexpr Scheme kSchemes[] = {
    {"redis", false, false},
    {"rediss", false, true},
    {"redis-cluster", true, false},
    {"rediss-cluster", true, true},
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexDigit(text[i + 1]);
    const int lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Where the credentials of a value end: the last '@' after the scheme (a password may hold
// '@' and '/'), or npos.
std::size_t credentialsEnd(std::string_view rest) { return rest.rfind('@'); }

}  // namespace

vevuzezu::Result<StorageTarget> parseStorage(std::string_view storage) {
  StorageTarget t;
  const auto schemeEnd = storage.find(kSchemeEnd);
  // No scheme at all: the store client's default address, as ever.
  if (schemeEnd == std::string_view::npos) return t;
  const auto name = storage.substr(0, schemeEnd);
  const Scheme* scheme = nullptr;
  for (const auto& s : kSchemes) {
    if (s.name == name) scheme = &s;
  }
  if (scheme == nullptr) {
    return Error("storage: unknown scheme \"" + std::string(name) +
                 "://\" (expected redis://, rediss://, redis-cluster:// or rediss-cluster://)");
  }
  t.tls = scheme->tls;
  std::string_view rest = storage.substr(schemeEnd + kSchemeEnd.size());

  if (const auto at = credentialsEnd(rest); at != std::string_view::npos) {
    const auto userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    std::optional<std::string> password;
    if (colon != std::string_view::npos) password = percentDecode(userinfo.substr(colon + 1));
    if (!user || (colon != std::string_view::npos && !password)) {
      // The text is not quoted: it holds the password.
      return Error("storage: invalid percent-encoding in the user or password of " +
                   redactStorage(storage));
    }
    t.user = std::move(*user);
    if (password) t.password = std::move(*password);
  }

  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const auto db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    int n = -1;
    auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), n);
    if (db.empty() || ec != std::errc() || p != db.data() + db.size() || n < 0) {
      return Error("storage: invalid database number \"" + std::string(db) + "\" in " +
                   redactStorage(storage));
    }
    t.db = n;
  }
  if (scheme->cluster) {
    t.clusterSeeds = std::string(rest);
  } else {
    t.address = std::string(rest);
  }
  return t;
}

std::string redactStorage(std::string_view storage) {
  const auto schemeEnd = storage.find(kSchemeEnd);
  if (schemeEnd == std::string_view::npos) return std::string(storage);
  const auto from = schemeEnd + kSchemeEnd.size();
  const auto at = credentialsEnd(storage.substr(from));
  if (at == std::string_view::npos) return std::string(storage);
  const auto colon = storage.substr(from, at).find(':');
  if (colon == std::string_view::npos) return std::string(storage);
  return std::string(storage.substr(0, from + colon + 1)) + "***" +
         std::string(storage.substr(from + at));
}

vevuzezu::Result<StorageSettings> readStorageSettings(const Config& config,
                                                      std::string_view storage) {
  auto target = parseStorage(storage);
  if (!target) return std::move(target).error();
  StorageSettings s{std::move(*target), std::nullopt};
  // Over the user and password in "storage" when set.
  s.target.user = readText(config, textSetting("storageuser"), s.target.user);
  s.target.password = readText(config, textSetting("storagepassword"), s.target.password);
  if (s.target.tls) {
    vevuzezu::server::StoreTls tls;
    tls.caFile = readText(config, textSetting("storagecafile"));
    tls.certificateFile = readText(config, kCertificate);
    tls.keyFile = readText(config, kKey);
    if (tls.certificateFile.empty() != tls.keyFile.empty()) {
      return Error("storage: \"" + std::string(kCertificate.key) + "\" and \"" +
                   std::string(kKey.key) + "\" go together");
    }
    s.tls = std::move(tls);
  }
  return s;
}

}  // namespace kestosrv::config
