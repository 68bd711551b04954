#include "vevuzezu/server/router/store_script.hpp"

#include <openssl/evp.h>

#include <iterator>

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

asio::awaitable<std::vector<SteppedReply>> runPipelined(StoreClient& client,
                                                        std::vector<ScriptStep> steps) {
  std::vector<SteppedReply> out;
  out.reserve(steps.size());
  if (client.cluster()) {
    for (auto& step : steps) {
      if (step.script == nullptr) {
        out.push_back({co_await uncancellableCommand(client, std::move(step.args)), false});
        continue;
      }
      const auto& args = step.args;
      out.push_back({co_await runScript(client, *step.script,
                                        [&](std::vector<std::string>& a) {
                                          a.insert(a.end(), args.begin(), args.end());
                                        }),
                     false});
    }
    co_return out;
  }
  std::vector<std::vector<std::string>> commands;
  std::vector<std::uint64_t> resends;
  commands.reserve(steps.size());
  for (auto& step : steps) {
    resends.push_back(step.script ? step.script->resends() : 0);
    if (step.script == nullptr) {
      commands.push_back(std::move(step.args));
      continue;
    }
    const bool byDigest = !step.script->digest().empty();
    std::vector<std::string> command;
    command.reserve(step.args.size() + 2);
    command.emplace_back(byDigest ? "EVALSHA" : "EVAL");
    command.push_back(byDigest ? step.script->digest() : step.script->text());
    std::move(step.args.begin(), step.args.end(), std::back_inserter(command));
    commands.push_back(std::move(command));
  }
  auto replies = co_await uncancellablePipeline(client, std::move(commands));
  // The steps that failed as the store's refusal of an unknown script would (a refusal for
  // memory, like every answer of a script that ran, is its own), asked about in one
  // question; the scripts it does not know are loaded at once (one more round trip), so
  // that the caller's second try by digest finds them.
  std::vector<std::size_t> doubtful;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const StoreScript* script = steps[i].script;
    if (script != nullptr && !script->digest().empty() && !replies[i] &&
        replies[i].error().code() == ErrorCode::unavailable) {
      doubtful.push_back(i);
    }
  }
  std::vector<bool> unknown(replies.size(), false);
  if (!doubtful.empty()) {
    std::vector<std::string> question{"SCRIPT", "EXISTS"};
    for (auto i : doubtful) question.push_back(steps[i].script->digest());
    auto known = co_await uncancellableCommand(client, std::move(question));
    if (known && known->isArray() && known->elements().size() == doubtful.size()) {
      std::vector<std::vector<std::string>> loads;
      for (std::size_t k = 0; k < doubtful.size(); ++k) {
        const auto i = doubtful[k];
        const StoreScript& script = *steps[i].script;
        const bool has = known->elements()[k].integer() == 1;
        // Known now although refused: another request sent it whole meanwhile.
        unknown[i] = !has || script.resends() != resends[i];
        if (!has) {
          script.countResend();
          loads.push_back(commandArgs("SCRIPT", "LOAD", script.text()));
        }
      }
      if (!loads.empty()) (void)co_await uncancellablePipeline(client, std::move(loads));
    }
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    out.push_back({std::move(replies[i]), unknown[i]});
  }
  co_return out;
}

asio::awaitable<void> loadScripts(StoreClient& client,
                                  std::span<const StoreScript* const> scripts) {
  if (client.cluster()) co_return;
  for (const auto* script : scripts) {
    (void)co_await uncancellableCommand(client, commandArgs("SCRIPT", "LOAD", script->text()));
  }
}

}  // namespace vevuzezu::server
