#include <charconv>
#include <cmath>
#include <utility>

#include "vevuzezu/server/router/command_args.hpp"
#include "vevuzezu/server/router/coroutine_frames.hpp"
#include "vevuzezu/server/router/keys.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// Scores are stored as whole Unix seconds; the store writes them back as decimal text.
std::optional<std::int64_t> parseScore(const std::string& text) {
  double d = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, d);
  if (ec != std::errc() || p != end || !std::isfinite(d)) return std::nullopt;
  return static_cast<std::int64_t>(std::floor(d));
}

// ZPOPMIN answers member, score, member, score... (or pairs as arrays under RESP3).
Status collectPopped(const Reply& reply, const std::string& key, std::vector<TakenMessage>& out) {
  if (!reply.isArray())
    return Error("unexpected reply to ZPOPMIN: " + std::string(kindName(reply.kind())));
  const auto& e = reply.elements();
  auto add = [&](const Reply& member, const Reply& score) -> Status {
    if (!member.isBulk() || !(score.isBulk() || score.isStatus())) {
      return Error("unexpected element in reply to ZPOPMIN");
    }
    out.push_back(TakenMessage{key, member.str(), score.str(), {}});
    return {};
  };
  if (!e.empty() && e[0].isArray()) {
    for (const auto& pair : e) {
      if (pair.elements().size() != 2) return Error("unexpected element in reply to ZPOPMIN");
      if (auto st = add(pair.elements()[0], pair.elements()[1]); !st) return st;
    }
    return {};
  }
  if (e.size() % 2 != 0) return Error("unexpected length of reply to ZPOPMIN");
  for (std::size_t i = 0; i < e.size(); i += 2) {
    if (auto st = add(e[i], e[i + 1]); !st) return st;
  }
  return {};
}

}  // namespace

asio::awaitable<Result<bool>> RedisRouter::pullKey(const std::string& lookupKey,
                                                   PulledMessages& out) {
  const std::string key = keys::messages(lookupKey);
  auto counted = co_await command(commandArgs("ZCOUNT", key, "-inf", "+inf"));
  if (!counted) co_return std::move(counted).error();
  auto msgcnt = counted->asInteger();
  if (!msgcnt) co_return std::move(msgcnt).error();

  // Sent also for a count of 0: the pass costs the same whatever it finds.
  auto popped = co_await command(commandArgs("ZPOPMIN", key, std::to_string(*msgcnt)));
  if (!popped) co_return std::move(popped).error();
  const std::size_t first = out.taken.size();
  // Whatever was recognised is recorded as taken before anything else can fail, so
  // that it goes back to the store with the rest.
  if (auto st = collectPopped(*popped, key, out.taken); !st) co_return std::move(st).error();

  for (std::size_t i = first; i < out.taken.size(); ++i) {
    TakenMessage& t = out.taken[i];
    PackedUserMessage m;
    if (!m.ParseFromString(t.member)) co_return Error("failed to decode stored user message");
    const auto score = parseScore(t.score);
    if (!score) co_return Error("unexpected score in reply to ZPOPMIN: " + t.score);
    m.add_server_timestamp(*score);
    t.deliveryUuid = m.server_delivery_uuid();
    *out.response.add_chat() = std::move(m);
  }
  co_return *msgcnt > 0;
}

// One pass: ZCOUNT and ZPOPMIN per lookup key (plus the answer read for a key that held
// nothing). On a failure half-way every message the pass took goes back to the store.
asio::awaitable<Result<PulledMessages>> RedisRouter::checkForMessage(const ToServerMessage& msg) {
  PulledMessages out;
  if (auto st = co_await incrCounter(keys::kMessageLookups); !st) co_return std::move(st).error();

  for (const auto& request : msg.pull_request()) {
    auto hadMessages = co_await pullKey(request.lookup_key(), out);
    if (!hadMessages) {
      co_await putBack(out);
      co_return std::move(hadMessages).error();
    }
    if (*hadMessages) continue;

    // A read failure means no answer, like a missing one.
    auto stored = co_await GetAnswerToInvitation(request.lookup_key());
    if (!stored || !*stored) continue;
    Invitation answer;
    if (!answer.ParseFromString(**stored)) answer.set_payload("invitation answer corrupted");
    *out.response.mutable_invitation() = std::move(answer);
    break;
  }
  co_return out;
}

}  // namespace vevuzezu::server
