#include "vevuzezu/server/router/replay_window.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <utility>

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

// Refused before the store is asked, or the mark's key and how long it stays.
Result<std::pair<std::string, std::string>> ReplayWindow::markOf(const Admission& admission) const {
  if (admission.sealing.empty()) {
    return refuse(metrics::EnvelopeRefusal::replayed,
                  "request refused: its envelope's framing cannot be told from a re-encoded copy");
  }
  const std::int64_t now = nowUnixSeconds();
  const std::int64_t leaves = admission.signedAt + window_;
  if (leaves < now) {
    return refuse(metrics::EnvelopeRefusal::stale, "request refused: signed " +
                                                       std::to_string(now - admission.signedAt) +
                                                       " s ago, beyond the replay window");
  }
  return std::pair{keys::replay(admission.sealing),
                   std::to_string(std::max<std::int64_t>(leaves - now + 1, 1))};
}

Status ReplayWindow::admitted(const Result<Reply>& reply) {
  if (!reply) return reply.error();
  if (reply->integer() != 1) {
    return refuse(metrics::EnvelopeRefusal::replayed,
                  "request refused: the same sealed request was accepted before");
  }
  return Status{};
}

asio::awaitable<Status> ReplayWindow::admit(const Admission* admission) {
  if (countsOnly(admission)) co_return co_await counters_.raise(keys::kTotal);
  auto mark = markOf(*admission);
  if (!mark) co_return std::move(mark).error();
  const auto& [key, ttl] = *mark;
  if (!client_.cluster()) {
    co_return admitted(
        co_await runScript(client_, scripts::kAcceptOnce, [&](std::vector<std::string>& a) {
          a.emplace_back("2");
          a.push_back(key);
          a.emplace_back(keys::kTotal);
          a.push_back(ttl);
        }));
  }
  // The two keys live in different slots: the mark first, and the count only for a
  // request accepted (a count refused by a full store is skipped).
  auto r = co_await runScript(client_, scripts::kAcceptOnce, [&](std::vector<std::string>& a) {
    a.emplace_back("1");
    a.push_back(key);
    a.push_back(ttl);
  });
  if (auto st = admitted(r); !st) co_return st;
  co_return co_await counters_.raise(keys::kTotal);
}

Result<ReplayWindow::Step> ReplayWindow::admitStep(const Admission& admission) const {
  auto mark = markOf(admission);
  if (!mark) return std::move(mark).error();
  // A value of this arrival's own: a decimal of 62 random bits with the top one set, which
  // the store keeps as a number, in no more room than the mark of a check alone.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::uint64_t r = 0;
  randombytes_buf(&r, sizeof r);
  Step step{{&scripts::kAcceptOnce, {}},
            std::move(mark->first),
            std::to_string((r >> 2) | (std::uint64_t{1} << 61))};
  step.step.args = {"2", step.mark, std::string(keys::kTotal), std::move(mark->second), step.value};
  return step;
}

void ReplayWindow::guard(ScriptStep& step, const Step& admit) {
  step.script = step.script == &scripts::kStoreMessages ? &scripts::kStoreMessagesGuarded
                                                        : &scripts::kLeasePortionGuarded;
  auto& a = step.args;
  const std::size_t keys = std::stoul(a[0]);
  a.insert(a.begin() + 1 + static_cast<std::ptrdiff_t>(keys), admit.mark);
  a[0] = std::to_string(keys + 1);
  a.push_back(admit.value);
}

}  // namespace vevuzezu::server
