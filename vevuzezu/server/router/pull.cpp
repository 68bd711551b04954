#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/router/mailbox.hpp"
#include "vevuzezu/server/router/store_script.hpp"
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

// The portion script answers the invitation answer (or nil), then member, score, member,
// score...
Result<std::vector<ReadMessage>> decodePortion(const Reply& reply) {
  if (!reply.isArray()) {
    return Error("unexpected reply to the pull: " + std::string(kindName(reply.kind())));
  }
  const auto& e = reply.elements();
  if (e.empty() || e.size() % 2 != 1) return Error("unexpected length of reply to the pull");
  std::vector<ReadMessage> out;
  out.reserve(e.size() / 2);
  for (std::size_t i = 1; i < e.size(); i += 2) {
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

// A fresh lease token: 16 letters from a random draw (they only tell leases apart).
std::string newLeaseToken() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(16);
  for (unsigned char c : raw) {
    token.push_back(kDigits[c >> 4]);
    token.push_back(kDigits[c & 15]);
  }
  return token;
}

}  // namespace

// One round trip for a key: its oldest messages that fit what is left of the portion are
// leased and read at once; on one server the same step raises the pass's counter (when
// `count`) and reads the key's invitation answer should it hold nothing. A failure whose
// reply was lost may or may not have leased them; the key is then released by token.
asio::awaitable<Result<Mailbox::KeyPull>> Mailbox::pullKey(const std::string& lookupKey,
                                                           PulledMessages& out,
                                                           PullPortion& portion, bool count) {
  auto step = leaseStep(lookupKey, out.token, portion, count);
  const auto& args = step.args;
  auto read = co_await runScript(client_, scripts::kLeasePortion, [&](std::vector<std::string>& a) {
    a.insert(a.end(), args.begin(), args.end());
  });
  co_return leased(lookupKey, std::move(read), out, portion);
}

ScriptStep Mailbox::leaseStep(const std::string& lookupKey, const std::string& token,
                              const PullPortion& portion, bool count) const {
  const std::int64_t now = nowUnixSeconds();
  const bool oneServer = !client_.cluster();
  ScriptStep step{&scripts::kLeasePortion, {}};
  auto& a = step.args;
  a.reserve(15);
  a.push_back(std::to_string(2 + (count ? 1 : 0) + (oneServer ? 1 : 0)));
  a.push_back(keys::messages(lookupKey));
  a.push_back(keys::mailboxBytes(lookupKey));
  if (count) a.emplace_back(keys::kMessageLookups);
  if (oneServer) a.push_back(keys::invitationAnswer(lookupKey));
  a.push_back(std::to_string(portion.messages));
  a.push_back(std::to_string(std::max<std::int64_t>(portion.bytes, 0)));
  a.emplace_back(portion.empty ? "1" : "0");
  a.push_back(pull_.messageTtl > 0 ? std::to_string(now - pull_.messageTtl) : std::string());
  a.push_back(std::to_string(now));
  a.push_back(std::to_string(now + pull_.leaseSeconds));
  a.push_back(token);
  a.emplace_back(count ? "1" : "0");
  a.emplace_back(oneServer ? "1" : "0");
  return step;
}

Result<Mailbox::KeyPull> Mailbox::leased(const std::string& lookupKey, Result<Reply> read,
                                         PulledMessages& out, PullPortion& portion) const {
  const std::string key = keys::messages(lookupKey);
  const bool oneServer = !client_.cluster();
  if (!read) {
    out.uncertain.push_back(key);
    return std::move(read).error();
  }
  auto messages = decodePortion(*read);
  LeasedKey leasedKey{key, {}};
  if (read->isArray()) {
    const auto& e = read->elements();
    for (std::size_t i = 2; i < e.size(); i += 2) {
      const std::string& score = e[i].str();
      if (std::find(leasedKey.scores.begin(), leasedKey.scores.end(), score) ==
          leasedKey.scores.end()) {
        leasedKey.scores.push_back(score);
      }
    }
  }
  if (!leasedKey.scores.empty()) out.leased.push_back(std::move(leasedKey));
  if (!messages) return std::move(messages).error();
  KeyPull pulled;
  if (messages->empty()) {
    const auto& first = read->elements()[0];
    if (oneServer && first.isBulk()) pulled.answer = first.str();
    pulled.read = oneServer;
    return pulled;
  }

  pulled.hadMessages = true;
  for (auto& m : *messages) {
    portion.messages -= 1;
    portion.bytes -= static_cast<std::int64_t>(m.member.size());
    portion.empty = false;
    if (!m.decoded.server_delivery_uuid().empty()) {
      out.deliveryUuids.push_back(m.decoded.server_delivery_uuid());
    }
    *out.response.add_chat() = std::move(m.decoded);
  }
  return pulled;
}

Mailbox::PassStart Mailbox::passStart(const ToServerMessage& msg) const {
  PassStart start;
  start.token = newLeaseToken();
  const PullPortion portion{pull_.maxMessages, pull_.maxBytes};
  start.lease = leaseStep(msg.pull_request(0).lookup_key(), start.token, portion, true);
  return start;
}

asio::awaitable<void> Mailbox::undoStart(const ToServerMessage& msg, const PassStart& start,
                                         Result<Reply> first) {
  PulledMessages out;
  out.token = start.token;
  PullPortion portion{pull_.maxMessages, pull_.maxBytes};
  (void)leased(msg.pull_request(0).lookup_key(), std::move(first), out, portion);
  co_await release(out);
}

asio::awaitable<Result<PulledMessages>> Mailbox::pass(const ToServerMessage& msg) {
  PassStart start;
  start.token = newLeaseToken();
  // In a cluster the counter lives in a slot of its own.
  const bool counted = client_.cluster();
  if (counted) {
    if (auto st = co_await counters_.raise(keys::kMessageLookups); !st) {
      co_return std::move(st).error();
    }
  }
  co_return co_await pass(msg, start, std::nullopt, counted);
}

asio::awaitable<Result<PulledMessages>> Mailbox::pass(const ToServerMessage& msg,
                                                      std::string_view counter) {
  if (client_.cluster()) {
    if (auto st = co_await counters_.raise(counter); !st) co_return std::move(st).error();
    co_return co_await pass(msg);
  }
  auto start = passStart(msg);
  std::vector<ScriptStep> steps;
  steps.push_back({nullptr, commandArgs("INCR", counter)});
  steps.push_back(start.lease);
  auto replies = co_await runPipelined(client_, std::move(steps));
  const bool ran = !replies[1].unknown;
  std::optional<Result<Reply>> first;
  if (ran) first.emplace(std::move(replies[1].reply));
  if (auto st = Counters::counted(replies[0].reply); !st) {
    if (first) co_await undoStart(msg, start, std::move(*first));
    co_return std::move(st).error();
  }
  co_return co_await pass(msg, start, std::move(first), ran);
}

// One pass: per lookup key, one lease of what fits the reply's portion (plus the answer
// read for a key that held nothing, within the lease on one server), until the portion is
// full. The first lease raises the pass's counter on one server. On a failure half-way
// every lease the pass took is released.
asio::awaitable<Result<PulledMessages>> Mailbox::pass(const ToServerMessage& msg,
                                                      const PassStart& start,
                                                      std::optional<Result<Reply>> first,
                                                      bool counted) {
  PulledMessages out;
  out.token = start.token;
  if (first) counted = true;

  PullPortion portion{pull_.maxMessages, pull_.maxBytes};
  for (const auto& request : msg.pull_request()) {
    // The rest waits for the next pull; keys not reached hand over no answer either.
    if (portion.full()) break;
    Result<KeyPull> pulled = KeyPull{};
    if (first) {
      pulled = leased(request.lookup_key(), std::move(*first), out, portion);
      first.reset();
    } else {
      pulled = co_await pullKey(request.lookup_key(), out, portion, !counted);
    }
    counted = true;
    if (!pulled) {
      co_await release(out);
      co_return std::move(pulled).error();
    }
    if (pulled->hadMessages) continue;

    // A read failure means no answer, like a missing one.
    std::optional<std::string> stored = std::move(pulled->answer);
    if (!pulled->read) {
      auto got = co_await GetAnswerToInvitation(request.lookup_key());
      if (got) stored = std::move(*got);
    }
    if (!stored) continue;
    Invitation answer;
    if (!answer.ParseFromString(*stored)) answer.set_payload("invitation answer corrupted");
    *out.response.mutable_invitation() = std::move(answer);
    break;
  }
  if (!counted) {
    if (auto st = co_await counters_.raise(keys::kMessageLookups); !st) {
      co_return std::move(st).error();
    }
  }
  co_return out;
}

}  // namespace vevuzezu::server
