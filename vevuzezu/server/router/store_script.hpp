#pragma once
// Running the router's Lua scripts. On one server a script goes by its digest (EVALSHA):
// a few dozen octets instead of its text, and the store neither reads nor hashes the text
// again. A store that does not know the script (restarted, its scripts flushed, a replica
// promoted) refuses EVALSHA before running anything; the refusal is told apart from every
// other failure by asking the store whether it knows the digest (SCRIPT EXISTS), never by
// the error's text, and only then is the script sent whole (EVAL), which the store also
// keeps for the next time. That costs two more round trips once per script and store,
// and one more on every other failure of a script; loadScripts() at start-up spares the
// first. When the store says it knows the digest, a refusal is told apart from a script
// that ran and failed by whether this process sent the script whole meanwhile (another
// request met the same refusal at the same time): only then is it tried again by digest. In a
// cluster every script is sent whole: its digest could be known to one master and not to another,
// and the question cannot be sent to the master of a given slot.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

class StoreScript {
 public:
  explicit StoreScript(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  // The SHA-1 digest of the text, in lower-case hexadecimal: the store's name for it.
  const std::string& digest() const noexcept { return digest_; }

  // How many times this process has sent the script whole after a refusal.
  std::uint64_t resends() const noexcept { return resends_.load(); }
  void countResend() const noexcept { resends_.fetch_add(1); }

 private:
  std::string text_;
  std::string digest_;
  mutable std::atomic<std::uint64_t> resends_{0};
};

// Appends what follows the script to a command: the number of keys, the keys, the
// arguments. Called once, or twice when the script is sent again whole.
using ScriptArgs = std::function<void(std::vector<std::string>&)>;

// Runs `script` with the arguments `append` adds, uncancellable; the reply, or the
// store's error as the command would give it.
boost::asio::awaitable<Result<Reply>> runScript(StoreClient& client, const StoreScript& script,
                                                const ScriptArgs& append);

// One step of a pipeline (runPipelined): a script with what follows it (the number of keys,
// the keys, the arguments), or, without a script, a whole plain command.
struct ScriptStep {
  const StoreScript* script = nullptr;
  std::vector<std::string> args;
};
struct SteppedReply {
  Result<Reply> reply;
  // The store did not know the script, so nothing of it ran: the caller sends it again
  // (runScript), in the order its steps need.
  bool unknown = false;
};

// Runs `steps` in one round trip, uncancellable: on one server by digest, back to back on
// one connection, so the store runs them in this order; in a cluster one after another,
// each script sent whole (never unknown there). One reply per step, in order. A step that
// failed is told apart from one the store did not know as runScript does it, by asking the
// store; steps after an unknown one did run, before it would have in its place: the
// caller undoes what order would have changed.
boost::asio::awaitable<std::vector<SteppedReply>> runPipelined(StoreClient& client,
                                                               std::vector<ScriptStep> steps);

// Makes every script of `scripts` known to the store (SCRIPT LOAD), on one server; a
// failure is left to the fallback of runScript.
boost::asio::awaitable<void> loadScripts(StoreClient& client,
                                         std::span<const StoreScript* const> scripts);

}  // namespace vevuzezu::server
