#pragma once
// The configuration document written on the key-generation path.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/result.hpp"

namespace kestosrv::config {

inline constexpr std::string_view kPlaceholderName =
    "Replace this with your server name in config file";
inline constexpr std::string_view kPlaceholderDescription =
    "Replace this with your server description in config file";

// The ten members with their first-start values and the given key pair. These are the
// defaults, not what the current start read: "loglevel" is "debug" here.
nlohmann::json defaultDocument(const vevuzezu::KeyPair& keys);

// The document for a file that already decoded: its own members carried over, the two
// key members replaced. Without a decoded file: defaultDocument.
nlohmann::json documentFor(const std::optional<nlohmann::json>& existing,
                           const vevuzezu::KeyPair& keys);

// Two-space indentation, members in byte order, <>& escaped, a final line feed.
std::string renderDocument(const nlohmann::json& document);

// Replaces `path` with `text` as one complete file of mode 0600: the text goes to a
// temporary file in the same directory, is synced, and is renamed over `path`, so the file
// holds either its old content or the whole new document, never a mixture. The error's
// text is the failing system call's.
vevuzezu::Status writeDocumentFile(const std::filesystem::path& path, const std::string& text);

}  // namespace kestosrv::config
