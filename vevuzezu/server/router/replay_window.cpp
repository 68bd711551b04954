#include "vevuzezu/server/router/replay_window.hpp"

#include <algorithm>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/metrics/envelope_metrics.hpp"
#include "vevuzezu/server/router/store_script.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

Error refuse(metrics::EnvelopeRefusal reason, std::string text) {
  metrics::envelopeRefusals.add(reason);
  return Error(ErrorCode::replayed, std::move(text));
}

}  // namespace

asio::awaitable<Status> ReplayWindow::admit(const Admission* admission) {
  if (!admission || window_ == 0) co_return co_await counters_.raise(keys::kTotal);
  if (admission->sealing.empty()) {
    co_return refuse(
        metrics::EnvelopeRefusal::replayed,
        "request refused: its envelope's framing cannot be told from a re-encoded copy");
  }
  const std::int64_t now = nowUnixSeconds();
  const std::int64_t leaves = admission->signedAt + window_;
  if (leaves < now) {
    co_return refuse(metrics::EnvelopeRefusal::stale,
                     "request refused: signed " + std::to_string(now - admission->signedAt) +
                         " s ago, beyond the replay window");
  }
  const std::string key = keys::replay(admission->sealing);
  const std::string ttl = std::to_string(std::max<std::int64_t>(leaves - now + 1, 1));
  bool fresh = false;
  if (!client_.cluster()) {
    auto r = co_await runScript(client_, scripts::kAcceptOnce, [&](std::vector<std::string>& a) {
      a.emplace_back("2");
      a.push_back(key);
      a.emplace_back(keys::kTotal);
      a.push_back(ttl);
    });
    if (!r) co_return std::move(r).error();
    fresh = r->integer() == 1;
  } else {
    // The two keys live in different slots: the mark first, and the count only for a
    // request accepted (a count refused by a full store is skipped).
    auto r = co_await runScript(client_, scripts::kAcceptOnce, [&](std::vector<std::string>& a) {
      a.emplace_back("1");
      a.push_back(key);
      a.push_back(ttl);
    });
    if (!r) co_return std::move(r).error();
    fresh = r->integer() == 1;
    if (fresh) {
      if (auto st = co_await counters_.raise(keys::kTotal); !st) co_return st;
    }
  }
  if (!fresh) {
    co_return refuse(metrics::EnvelopeRefusal::replayed,
                     "request refused: the same sealed request was accepted before");
  }
  co_return Status{};
}

}  // namespace vevuzezu::server
