#include "kestosrv/config/config_document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestosrv/config/schema.hpp"
#include "kestosrv/encoding/json_text.hpp"

namespace kestosrv::config {

namespace {

constexpr const Setting& kPrivateKey = textSetting("privatekey");
constexpr const Setting& kPublicKey = textSetting("publickey");

}  // namespace

nlohmann::json defaultDocument(const vevuzezu::KeyPair& keys) {
  // The settings table's defaults, but for the key pair, the placeholders and "loglevel",
  // which a first start writes as "debug".
  const auto& timeout = intSetting("invitationtimeout");
  const auto& address = textSetting("listenaddress");
  const auto& port = textSetting("listenport");
  const auto& publish = boolSetting("publishid");
  const auto& storage = textSetting("storage");
  nlohmann::json doc = nlohmann::json::object();
  doc[timeout.key] = timeout.defaultInt;
  doc[address.key] = address.defaultText;
  doc[port.key] = port.defaultText;
  doc[textSetting("loglevel").key] = "debug";
  doc[kPrivateKey.key] = keys.Private;
  doc[kPublicKey.key] = keys.Public;
  doc[publish.key] = publish.defaultBool;
  doc[textSetting("serverdescription").key] = kPlaceholderDescription;
  doc[textSetting("servername").key] = kPlaceholderName;
  doc[storage.key] = storage.defaultText;
  return doc;
}

nlohmann::json documentFor(const std::optional<nlohmann::json>& existing,
                           const vevuzezu::KeyPair& keys) {
  if (!existing || !existing->is_object()) return defaultDocument(keys);
  nlohmann::json doc = *existing;
  doc[kPrivateKey.key] = keys.Private;
  doc[kPublicKey.key] = keys.Public;
  return doc;
}

std::string renderDocument(const nlohmann::json& document) {
  return encoding::marshalJson(document, 2) + "\n";
}

namespace {

vevuzezu::Error sysError(const std::string& op, const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  // "permission denied", in the lower case of this program's other messages.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return vevuzezu::Error(op + " " + path.string() + ": " + reason);
}

// Closes the descriptor on every way out.
struct Fd {
  // Negative means nothing to close; writeDocumentFile resets it around its own close so the
  // destructor cannot close a reused descriptor number.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

vevuzezu::Status writeDocumentFile(const std::filesystem::path& path, const std::string& text) {
  // A bare "config.json" has no parent, so "." keeps the temporary file beside it; rename cannot
  // cross file systems.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string name(".");
  name += path.filename().string();
  name += ".XXXXXX";
  std::string tmpl = (dir / name).string();
  Fd tmp;
  tmp.fd = ::mkstemp(tmpl.data());  // mode 0600
  if (tmp.fd < 0) return sysError("open", path, errno);
  const std::filesystem::path tmpPath = tmpl;
  // The errno value arrives as an argument, read before unlink can overwrite it.
  auto fail = [&](const std::string& op, int err) {
    ::unlink(tmpPath.c_str());
    return sysError(op, path, err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked: with 100 to go and 60 taken, the next round starts
    // at offset 60.
    const ssize_t n = ::write(tmp.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Must precede the rename, or a crash could leave the final name on data that never reached the
  // disk.
  if (::fsync(tmp.fd) != 0) return fail("sync", errno);
  if (::close(tmp.fd) != 0) {
    tmp.fd = -1;
    return fail("close", errno);
  }
  tmp.fd = -1;
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace kestosrv::config
