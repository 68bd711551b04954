#include <unordered_map>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/mailbox.hpp"
#include "vevuzezu/server/router/store_script.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

// The messages of one request, serialized, grouped by the mailbox they go to (in the order
// the mailboxes first appear), each with its receipt request (0: none; else 1 + the index
// of its delivery uuid among the request's distinct ones).
struct Destination {
  std::string lookupKey;
  std::vector<std::size_t> messages;  // indexes into Batch::members
};

struct Batch {
  std::vector<std::string> members;
  std::vector<std::size_t> receipt;
  std::vector<std::string> uuids;
  std::vector<Destination> boxes;
  std::vector<std::size_t> boxOf;  // per message
};

Result<Batch> batchOf(const ToServerMessage& msg) {
  Batch b;
  std::unordered_map<std::string_view, std::size_t> boxes, uuids;
  for (const auto& m : msg.messages()) {
    std::string member;
    if (!m.SerializeToString(&member)) return Error("failed to serialize user message");
    const std::size_t index = b.members.size();
    b.members.push_back(std::move(member));
    auto [box, newBox] = boxes.try_emplace(m.destination(), b.boxes.size());
    if (newBox) b.boxes.push_back(Destination{m.destination(), {}});
    b.boxes[box->second].messages.push_back(index);
    b.boxOf.push_back(box->second);
    std::size_t receipt = 0;
    if (!m.server_delivery_uuid().empty()) {
      auto [uuid, newUuid] = uuids.try_emplace(m.server_delivery_uuid(), b.uuids.size());
      if (newUuid) b.uuids.push_back(m.server_delivery_uuid());
      receipt = uuid->second + 1;
    }
    b.receipt.push_back(receipt);
  }
  return b;
}

Error mailboxFull() {
  return Error(ErrorCode::full, "a mailbox of the request would pass its bound");
}

// kStoreMessages' answer: the states of the messages, or mailboxFull() when it refused.
Result<std::vector<std::string>> storedStates(const Reply& reply, std::size_t messages) {
  const auto& e = reply.elements();
  if (!reply.isArray() || e.empty() || !e[0].isInteger()) {
    return Error(ErrorCode::unavailable, "unexpected reply to the store of messages");
  }
  if (e[0].integer() == 0) return mailboxFull();
  if (e.size() != messages + 1) {
    return Error(ErrorCode::unavailable, "unexpected length of reply to the store of messages");
  }
  std::vector<std::string> states;
  states.reserve(messages);
  for (std::size_t i = 1; i < e.size(); ++i) states.push_back(e[i].str());
  return states;
}

// Takes back, mailbox by mailbox, what a cluster's store wrote before one was refused.
asio::awaitable<void> undoStored(StoreClient& client, const Batch& b,
                                 const std::vector<std::vector<std::string>>& written) {
  for (std::size_t box = 0; box < written.size(); ++box) {
    const auto& lookupKey = b.boxes[box].lookupKey;
    auto r = co_await runScript(client, scripts::kUndoStore, [&](std::vector<std::string>& args) {
      args.emplace_back("2");
      args.push_back(keys::messages(lookupKey));
      args.push_back(keys::mailboxBytes(lookupKey));
      for (std::size_t k = 0; k < b.boxes[box].messages.size(); ++k) {
        args.push_back(b.members[b.boxes[box].messages[k]]);
        args.push_back(written[box][k]);
      }
    });
    if (!r) logger().error("failed to undo a refused store of messages: " + r.error().what());
  }
}

// A cluster: the mailboxes of a request may live in as many slots, which one script cannot
// reach together. The receipt requests go first, each in its own slot: should a message
// then fail, the request stays unacknowledged and only unused receipt requests are left
// (they expire; a retry writes them again unchanged), and a message never waits without
// the receipt request its sender was told about. Then each mailbox is checked and written
// by its own script; when one is refused (a bound, memory) or fails, the mailboxes written
// before it are undone: exactly the members this request added are removed and the scores
// it moved are restored. What remains: a pull of an earlier mailbox that ran between its
// write and the undo may have taken a message of the refused request. The announcements
// follow once every mailbox was written, on each channel's own master (SPUBLISH).
asio::awaitable<Status> storeClustered(StoreClient& client, const ToServerMessage& msg,
                                       const Batch& b, const StoreArgs& a) {
  for (const auto& uuid : b.uuids) {
    auto requested =
        co_await runScript(client, scripts::kRequestReceipt, [&](std::vector<std::string>& args) {
          args.emplace_back("1");
          args.push_back(keys::receiptRequests(uuid));
          args.push_back(msg.from());
          args.push_back(a.receiptTtl);
        });
    if (!requested) co_return std::move(requested).error();
  }

  // Per written mailbox, the states that undo it.
  std::vector<std::vector<std::string>> written;
  for (const auto& box : b.boxes) {
    auto stored =
        co_await runScript(client, scripts::kStoreMessages, [&](std::vector<std::string>& args) {
          const auto head = commandArgs(
              "2", keys::messages(box.lookupKey), keys::mailboxBytes(box.lookupKey), "1", a.score,
              a.maxMessages, a.maxBytes, a.cutoff, msg.from(), a.receiptTtl, "0", std::string());
          args.insert(args.end(), head.begin(), head.end());
          for (auto i : box.messages) {
            args.emplace_back("1");
            args.emplace_back("0");
            args.push_back(b.members[i]);
          }
        });
    auto states = stored ? storedStates(*stored, box.messages.size())
                         : Result<std::vector<std::string>>(std::move(stored).error());
    if (!states) {
      co_await undoStored(client, b, written);
      co_return std::move(states).error();
    }
    written.push_back(std::move(*states));
  }

  // A lost announcement only leaves a waiting long poll to find the message at its next
  // pass or at its deadline.
  for (const auto& box : b.boxes) {
    (void)co_await uncancellableCommand(
        client, commandArgs(client.publishCommand(), keys::messageChannel(box.lookupKey), "!"));
  }
  co_return Status{};
}

}  // namespace

// What every script of one store is told besides the messages, as of now.
StoreArgs Mailbox::storeArgs() const {
  const std::int64_t now = nowUnixSeconds();
  return StoreArgs{std::to_string(now), std::to_string(bounds_.maxMailboxMessages),
                   std::to_string(bounds_.maxMailboxBytes),
                   pull_.messageTtl > 0 ? std::to_string(now - pull_.messageTtl) : std::string(),
                   std::to_string(receiptRequestTtl(bounds_, pull_.messageTtl))};
}

// The messages of a request are stored whole or not at all: every mailbox they go to is
// checked against its bounds (StoreBounds) before anything is written, and the store's
// refusal for memory comes before the first write. One server: one script does it all in
// one round trip, the request's counter, the receipt requests and the announcements
// included. In a cluster see storeClustered. Refused: ErrorCode::full, nothing
// acknowledged.
asio::awaitable<Result<FromServerMessage>> Mailbox::store(const ToServerMessage& msg) {
  FromServerMessage response;
  if (client_.cluster()) {
    if (auto st = co_await counters_.raise(keys::kUserMessages); !st) {
      co_return std::move(st).error();
    }
    auto batch = batchOf(msg);
    if (!batch) co_return std::move(batch).error();
    auto st = co_await storeClustered(client_, msg, *batch, storeArgs());
    if (!st) co_return std::move(st).error();
    response.set_uuid_ack(msg.uuid());
    co_return response;
  }
  auto step = storeStep(msg);
  if (!step) {
    // Counted all the same, as a request that carried messages.
    (void)co_await counters_.raise(keys::kUserMessages);
    co_return batchOf(msg).error();
  }
  const auto& args = step->args;
  co_return stored(
      msg, co_await runScript(client_, scripts::kStoreMessages, [&](std::vector<std::string>& a) {
        a.insert(a.end(), args.begin(), args.end());
      }));
}

std::optional<ScriptStep> Mailbox::storeStep(const ToServerMessage& msg) const {
  auto batch = batchOf(msg);
  if (!batch) return std::nullopt;
  const auto& b = *batch;
  const StoreArgs a = storeArgs();
  ScriptStep step{&scripts::kStoreMessages, {}};
  auto& args = step.args;
  args.reserve(2 * b.boxes.size() + b.uuids.size() + 3 * b.members.size() + b.boxes.size() + 10);
  args.push_back(std::to_string(2 * b.boxes.size() + b.uuids.size() + 1));
  for (const auto& box : b.boxes) {
    args.push_back(keys::messages(box.lookupKey));
    args.push_back(keys::mailboxBytes(box.lookupKey));
  }
  for (const auto& uuid : b.uuids) args.push_back(keys::receiptRequests(uuid));
  args.emplace_back(keys::kUserMessages);
  args.push_back(std::to_string(b.boxes.size()));
  args.push_back(a.score);
  args.push_back(a.maxMessages);
  args.push_back(a.maxBytes);
  args.push_back(a.cutoff);
  args.push_back(msg.from());
  args.push_back(a.receiptTtl);
  args.emplace_back("1");
  for (const auto& box : b.boxes) args.push_back(keys::messageChannel(box.lookupKey));
  for (std::size_t i = 0; i < b.members.size(); ++i) {
    args.push_back(std::to_string(b.boxOf[i] + 1));
    args.push_back(std::to_string(b.receipt[i]));
    args.push_back(std::move(batch->members[i]));
  }
  return step;
}

Result<FromServerMessage> Mailbox::stored(const ToServerMessage& msg, Result<Reply> reply) {
  if (!reply) return std::move(reply).error();
  auto states = storedStates(*reply, static_cast<std::size_t>(msg.messages_size()));
  if (!states) return std::move(states).error();
  FromServerMessage response;
  response.set_uuid_ack(msg.uuid());
  return response;
}

}  // namespace vevuzezu::server
