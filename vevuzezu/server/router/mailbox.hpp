#pragma once
// The mailbox: messages wait under their lookup keys (msg:<lookup key>) until a pull hands
// them out. A store checks every mailbox of its request against the bounds (StoreBounds)
// and writes all of it or nothing; a pull pass leases a bounded portion (PullOptions) and
// the pass is settled once the fate of its reply is known: delivered, its receipts are
// recorded and the messages leave the store; not delivered, they are put back as if never
// pulled. So a message leaves the store only once the reply carrying it was written.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/router/counters.hpp"
#include "vevuzezu/server/router/pull_options.hpp"
#include "vevuzezu/server/router/pulled_messages.hpp"
#include "vevuzezu/server/router/receipts.hpp"
#include "vevuzezu/server/router/store_bounds.hpp"
#include "vevuzezu/server/router/store_script.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

// What every script of one store is told besides the messages.
struct StoreArgs {
  std::string score;
  std::string maxMessages;
  std::string maxBytes;
  std::string cutoff;      // messages scored below are dropped first; '': none
  std::string receiptTtl;  // seconds
};

class Mailbox {
 public:
  Mailbox(StoreClient& client, Counters& counters, Receipts& receipts, const PullOptions& pull,
          const StoreBounds& bounds)
      : client_(client), counters_(counters), receipts_(receipts), pull_(pull), bounds_(bounds) {}

  // Stores every message of msg.messages under its destination and acknowledges the
  // request's uuid; raises "statistics:messages:usermessages" first. All or nothing:
  // fails (no acknowledgement, nothing of the request stored) with ErrorCode::full when a
  // mailbox would pass a bound or the store is out of memory, or with the store's error.
  boost::asio::awaitable<Result<FromServerMessage>> store(const ToServerMessage& msg);

  // The same in two halves, for a caller that sends the store's one script in a round trip
  // with other steps (one server only): the script's step (std::nullopt when the request
  // cannot be stored: store() then gives its error), then the answer to its reply.
  std::optional<ScriptStep> storeStep(const ToServerMessage& msg) const;
  static Result<FromServerMessage> stored(const ToServerMessage& msg, Result<Reply> reply);

  // One pull pass over msg.pull_request, raising "statistics:messages:messagelookups"
  // first: messages older than their time to live are dropped, then at most one portion
  // is leased, oldest first, key after key; a key that held nothing hands over its
  // invitation answer, if any, and ends the pass. Receipts are not recorded here: the
  // caller settles the pass with settle() or release(). On error nothing stays leased.
  boost::asio::awaitable<Result<PulledMessages>> pass(const ToServerMessage& msg);

  // The same, raising `counter` first in the round trip of the first lease (in a cluster,
  // where it lives in a slot of its own, alone before the pass). The counter failing (a
  // full store apart, see Counters) is the pass's error, with nothing leased.
  boost::asio::awaitable<Result<PulledMessages>> pass(const ToServerMessage& msg,
                                                      std::string_view counter);

  // The first step of a pass, for a caller that sends it in a round trip with other steps
  // (one server only): the lease of the first lookup key, raising the pass's counter.
  struct PassStart {
    std::string token;
    ScriptStep lease;
  };
  PassStart passStart(const ToServerMessage& msg) const;
  // The pass continued from its first lease: `first` its reply, or std::nullopt when it
  // did not run (then sent here, counting the pass when `counted` is false).
  boost::asio::awaitable<Result<PulledMessages>> pass(const ToServerMessage& msg,
                                                      const PassStart& start,
                                                      std::optional<Result<Reply>> first,
                                                      bool counted);
  // Turns back what the first lease of `start` took (its reply `first`), for a caller that
  // found it ran before a step that had to come first.
  boost::asio::awaitable<void> undoStart(const ToServerMessage& msg, const PassStart& start,
                                         Result<Reply> first);

  // Settling a pull whose reply reached its client: the receipts of its messages are
  // recorded, then the messages leave the store. On a store error the leases are
  // released (the messages come again, their receipts written again, unchanged) and the
  // error returned.
  boost::asio::awaitable<Status> settle(const PulledMessages& pull);
  // Turns every message the pass leased back into a stored message with its bytes and
  // score; what cannot be turned back now (the store failed) is at the lease's deadline.
  boost::asio::awaitable<void> release(const PulledMessages& pull);

  // The answer to an invitation stored under `lookupKey`, read (not taken);
  // std::nullopt when there is none.
  boost::asio::awaitable<Result<std::optional<std::string>>> GetAnswerToInvitation(
      std::string_view lookupKey);

 private:
  // What one lookup key gave a pass.
  struct KeyPull {
    bool hadMessages = false;
    // When it held nothing: whether its invitation answer was read with the lease, and
    // the answer so read.
    bool read = false;
    std::optional<std::string> answer;
  };
  // Takes what is left of `portion` from one lookup key into `out`, raising the pass's
  // counter with it when `count`.
  boost::asio::awaitable<Result<KeyPull>> pullKey(const std::string& lookupKey, PulledMessages& out,
                                                  PullPortion& portion, bool count);
  // The two halves of pullKey: the lease's step, and what its reply gave.
  ScriptStep leaseStep(const std::string& lookupKey, const std::string& token,
                       const PullPortion& portion, bool count) const;
  Result<KeyPull> leased(const std::string& lookupKey, Result<Reply> read, PulledMessages& out,
                         PullPortion& portion) const;

  StoreArgs storeArgs() const;

  // One kEndLease of `leased`: removing its messages, or turning them back.
  boost::asio::awaitable<Result<Reply>> endLease(const LeasedKey& leased, const std::string& token,
                                                 bool remove);

  StoreClient& client_;
  Counters& counters_;
  Receipts& receipts_;
  const PullOptions pull_;
  const StoreBounds bounds_;
};

}  // namespace vevuzezu::server
