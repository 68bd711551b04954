#include "vevuzezu/server/router/store_script.hpp"

#include <openssl/evp.h>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

std::string sha1Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), md, &length, EVP_sha1(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 15]);
  }
  return hex;
}

std::vector<std::string> commandOf(std::string_view verb, const std::string& script,
                                   const ScriptArgs& append) {
  std::vector<std::string> args;
  args.reserve(16);
  args.emplace_back(verb);
  args.push_back(script);
  append(args);
  return args;
}

// Whether the store knows `digest`; std::nullopt when it could not be asked.
asio::awaitable<std::optional<bool>> knows(StoreClient& client, const std::string& digest) {
  auto r = co_await uncancellableCommand(client, commandArgs("SCRIPT", "EXISTS", digest));
  if (!r || !r->isArray() || r->elements().size() != 1 || !r->elements()[0].isInteger()) {
    co_return std::nullopt;
  }
  co_return r->elements()[0].integer() == 1;
}

}  // namespace

StoreScript::StoreScript(std::string_view text) : text_(text), digest_(sha1Hex(text)) {}

asio::awaitable<Result<Reply>> runScript(StoreClient& client, const StoreScript& script,
                                         const ScriptArgs& append) {
  if (client.cluster() || script.digest().empty()) {
    co_return co_await uncancellableCommand(client, commandOf("EVAL", script.text(), append));
  }
  const std::uint64_t resends = script.resends();
  auto r = co_await uncancellableCommand(client, commandOf("EVALSHA", script.digest(), append));
  // A refusal for memory, like every answer of a script that ran, is its own.
  if (r || r.error().code() != ErrorCode::unavailable) co_return r;
  const auto known = co_await knows(client, script.digest());
  if (!known) co_return r;
  if (*known) {
    if (script.resends() == resends) co_return r;
    co_return co_await uncancellableCommand(client, commandOf("EVALSHA", script.digest(), append));
  }
  script.countResend();
  co_return co_await uncancellableCommand(client, commandOf("EVAL", script.text(), append));
}

asio::awaitable<void> loadScripts(StoreClient& client,
                                  std::span<const StoreScript* const> scripts) {
  if (client.cluster()) co_return;
  for (const auto* script : scripts) {
    (void)co_await uncancellableCommand(client, commandArgs("SCRIPT", "LOAD", script->text()));
  }
}

}  // namespace vevuzezu::server
