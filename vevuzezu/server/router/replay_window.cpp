// Accepting a signed request at most once. The sealing digest is remembered in the store
// under "rpl:<16 octets>" until the request's signature leaves the window, so every
// instance sharing the store refuses a second arrival; older signatures are refused
// outright, so nothing needs remembering longer. Each key costs the store about 118
// octets (measured on Redis 7.0): at 1,000 requests a second and the default window,
// 600,000 keys and about 71 MB.

#include <algorithm>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/metrics/envelope_metrics.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

Error refuse(metrics::EnvelopeRefusal reason, std::string text) {
  metrics::envelopeRefusals.add(reason);
  return Error(ErrorCode::replayed, std::move(text));
}

}  // namespace

asio::awaitable<Status> RedisRouter::admit(const Admission* admission) {
  if (!admission || replayWindow_ == 0) co_return co_await incrCounter(keys::kTotal);
  if (admission->sealing.empty()) {
    co_return refuse(
        metrics::EnvelopeRefusal::replayed,
        "request refused: its envelope's framing cannot be told from a re-encoded copy");
  }
  const std::int64_t now = nowUnixSeconds();
  const std::int64_t leaves = admission->signedAt + replayWindow_;
  if (leaves < now) {
    co_return refuse(metrics::EnvelopeRefusal::stale,
                     "request refused: signed " + std::to_string(now - admission->signedAt) +
                         " s ago, beyond the replay window");
  }
  const std::string key = keys::replay(admission->sealing);
  const std::string ttl = std::to_string(std::max<std::int64_t>(leaves - now + 1, 1));
  bool fresh = false;
  if (!client_->cluster()) {
    auto r =
        co_await command(commandArgs("EVAL", scripts::kAcceptOnce, "2", key, keys::kTotal, ttl));
    if (!r) co_return std::move(r).error();
    fresh = r->integer() == 1;
  } else {
    // The two keys live in different slots: the mark first, and the count only for a
    // request accepted (a count refused by a full store is skipped).
    auto r = co_await command(commandArgs("EVAL", scripts::kAcceptOnce, "1", key, ttl));
    if (!r) co_return std::move(r).error();
    fresh = r->integer() == 1;
    if (fresh) {
      if (auto st = co_await incrCounter(keys::kTotal); !st) co_return st;
    }
  }
  if (!fresh) {
    co_return refuse(metrics::EnvelopeRefusal::replayed,
                     "request refused: the same sealed request was accepted before");
  }
  co_return Status{};
}

}  // namespace vevuzezu::server
