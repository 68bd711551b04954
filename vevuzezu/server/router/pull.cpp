#include <charconv>
#include <cmath>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/router/router.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"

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

// One message read from a lookup key, decoded, not yet removed.
struct ReadMessage {
  std::string member;
  std::string score;
  PackedUserMessage decoded;
};

// The portion script answers member, score, member, score...
Result<std::vector<ReadMessage>> decodePortion(const Reply& reply) {
  if (!reply.isArray()) {
    return Error("unexpected reply to the pull: " + std::string(kindName(reply.kind())));
  }
  const auto& e = reply.elements();
  if (e.size() % 2 != 0) return Error("unexpected length of reply to the pull");
  std::vector<ReadMessage> out;
  out.reserve(e.size() / 2);
  for (std::size_t i = 0; i < e.size(); i += 2) {
    if (!e[i].isBulk() || !e[i + 1].isBulk()) {
      return Error("unexpected element in reply to the pull");
    }
    ReadMessage m{e[i].str(), e[i + 1].str(), {}};
    if (!m.decoded.ParseFromString(m.member)) {
      return Error("failed to decode stored user message");
    }
    const auto score = parseScore(m.score);
    if (!score) return Error("unexpected score in reply to the pull: " + m.score);
    m.decoded.add_server_timestamp(*score);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Two round trips for a key holding messages: the portion is read, then exactly its
// members are removed. A failure before the removal took nothing; a failed removal may
// or may not have taken them, and they are put back, so in that doubt a message may come
// twice but is never lost.
asio::awaitable<Result<bool>> RedisRouter::pullKey(const std::string& lookupKey,
                                                   PulledMessages& out, PullPortion& portion) {
  const std::string key = keys::messages(lookupKey);
  const std::string cutoff =
      pull_.messageTtl > 0 ? std::to_string(nowUnixSeconds() - pull_.messageTtl) : std::string();
  const std::string total = keys::mailboxBytes(lookupKey);
  auto read = co_await command(commandArgs(
      "EVAL", scripts::kReadPortion, "2", key, total, std::to_string(portion.messages),
      std::to_string(std::max<std::int64_t>(portion.bytes, 0)), portion.empty ? "1" : "0", cutoff));
  if (!read) co_return std::move(read).error();
  auto messages = decodePortion(*read);
  if (!messages) co_return std::move(messages).error();
  if (messages->empty()) co_return false;

  auto args = commandArgs("EVAL", scripts::kRemoveMembers, "2", key, total);
  args.reserve(args.size() + messages->size());
  for (const auto& m : *messages) args.push_back(m.member);
  auto removed = co_await command(std::move(args));
  const bool answered =
      removed && removed->isArray() && removed->elements().size() == messages->size();
  if (!answered) {
    for (auto& m : *messages) {
      out.taken.push_back(TakenMessage{key, std::move(m.member), std::move(m.score), {}});
    }
    if (!removed) co_return std::move(removed).error();
    co_return Error(ErrorCode::unavailable, "unexpected reply to the removal of pulled messages");
  }
  for (std::size_t i = 0; i < messages->size(); ++i) {
    if (removed->elements()[i].integer() != 1) continue;  // a concurrent pull has it
    ReadMessage& m = (*messages)[i];
    portion.messages -= 1;
    portion.bytes -= static_cast<std::int64_t>(m.member.size());
    portion.empty = false;
    std::string uuid = m.decoded.server_delivery_uuid();
    *out.response.add_chat() = std::move(m.decoded);
    out.taken.push_back(
        TakenMessage{key, std::move(m.member), std::move(m.score), std::move(uuid)});
  }
  co_return true;
}

// One pass: per lookup key, the portion read and its removal (plus the answer read for a
// key that held nothing), until the reply's portion is full. On a failure half-way every
// message the pass took goes back to the store.
asio::awaitable<Result<PulledMessages>> RedisRouter::checkForMessage(const ToServerMessage& msg) {
  PulledMessages out;
  if (auto st = co_await incrCounter(keys::kMessageLookups); !st) co_return std::move(st).error();

  PullPortion portion{pull_.maxMessages, pull_.maxBytes};
  for (const auto& request : msg.pull_request()) {
    // The rest waits for the next pull; keys not reached hand over no answer either.
    if (portion.full()) break;
    auto hadMessages = co_await pullKey(request.lookup_key(), out, portion);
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
