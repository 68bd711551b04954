#pragma once
// RedisRouter: the server's only stateful component. Route() counts a request, handles
// the sections it carries in a fixed order (stored messages, pull with an optional long
// poll, video, nested forwarding, invitation) and returns the response of the last
// section handled, sealed by the caller's Sealer before the pull is settled. Everything
// remembered between requests lives in the store.
//
// Obligations of the caller (the HTTP layer):
// - Await Route from a coroutine running on the executor the router's store client was
//   made with, and keep `msg` alive until the awaitable completes.
// - The request's context is the awaiting coroutine's cancellation slot. co_spawn the
//   request's coroutine with a slot bound (asio::bind_cancellation_slot) and, when the
//   client goes away, emit asio::cancellation_type::terminal on it from that coroutine's
//   executor (strand). Only a long poll reacts: it stops waiting, leaves the
//   subscriber hub and Route returns the error isRequestCancelled() recognises. Store
//   commands already sent are never cut off half-way, so a cancellation cannot make a
//   pull lose the messages it took.
// - Route switches off the coroutine's throw-on-cancelled for its own duration (errors
//   are values here) and restores the setting before it returns.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/invitation/password_hasher.hpp"
#include "vevuzezu/server/router/cancellation.hpp"
#include "vevuzezu/server/router/pull_options.hpp"
#include "vevuzezu/server/router/pulled_messages.hpp"
#include "vevuzezu/server/router/request_limits.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

class Identity;

// What the router bounds: the size of one request, the portion one pull hands out (and
// the age of what it hands out), and the pool that hashes invitation passwords away from
// the serving threads.
struct RouterOptions {
  RequestLimits limits;
  PullOptions pull;
  PasswordHasher::Options hashing;
  // Long polls waiting at once; beyond it a long poll is answered at once with its empty
  // answer, as if its time had run out. 0: no limit.
  std::size_t maxLongPolls = 0;
  // Replicas (of each master) that must hold a request's writes (stored messages, receipt
  // requests, receipts, removals of pulled messages) before the request is answered; see
  // awaitReplicas. 0: answers do not wait for replicas.
  std::int64_t storeReplicas = 0;
  // Set: the store is a Redis Cluster with these seed nodes (StoreOptions::clusterSeeds),
  // and `redisUrl` is not used.
  std::optional<std::string> storeClusterSeeds;
};

// Turns the response into the octets that go back to the requester (the server seals it
// for the request's `from`). `response` is null when the request carried no section.
// Route calls it once, after every section was handled and before the pull is settled.
using Sealer = std::function<Result<std::string>(const FromServerMessage* response)>;

class RedisRouter {
 public:
  // `server` must outlive the router. Makes no contact with the store; NewRedisRouter
  // is the usual way in. Starts the password hashing threads.
  RedisRouter(const Identity& server, std::unique_ptr<StoreClient> client,
              std::int64_t invitationTimeout, RouterOptions options = {});
  RedisRouter(const RedisRouter&) = delete;
  RedisRouter& operator=(const RedisRouter&) = delete;

  const std::string& Name() const noexcept { return name_; }
  const Identity& ServerIdentity() const noexcept { return server_; }
  StoreClient& Client() const noexcept { return *client_; }
  // The cap on invitation time-outs, in milliseconds.
  std::int64_t InvitationTimeout() const noexcept { return invitationTimeout_; }
  const RequestLimits& Limits() const noexcept { return limits_; }
  const PullOptions& Pull() const noexcept { return pull_; }
  PasswordHasher& Hasher() noexcept { return hasher_; }

  // Routes `msg` and returns what `seal` made of the response. A message taken from the
  // store by the pull is delivered (its receipt recorded) only once `seal` has produced
  // the reply that carries it; otherwise it is back in the store, unchanged, when Route
  // returns. Errors: `seal`'s own, unchanged; a store failure (ErrorCode::unavailable:
  // nothing is promised, the request may come again); the request's cancellation
  // (isRequestCancelled); ErrorCode::limitExceeded, a request beyond Limits(), refused
  // before any store command; ErrorCode::busy, an invitation password that found the
  // hashing pool full, before anything of the invitation was written or counted as an
  // attempt; other failures (a request the invitation step cannot use, a stored message
  // that does not decode) with no code.
  boost::asio::awaitable<Result<std::string>> Route(const ToServerMessage& msg, const Sealer& seal);

  // The same without sealing, for callers that keep the response itself: a response;
  // std::nullopt (the request carries no section); or an error as above.
  boost::asio::awaitable<Result<std::optional<FromServerMessage>>> Route(
      const ToServerMessage& msg);

  // Section handlers. Each raises its own counter first and builds a fresh response.

  // Stores every message of msg.messages under its destination and acknowledges the
  // request's uuid; fails (no acknowledgement) when a message could not be stored.
  boost::asio::awaitable<Result<FromServerMessage>> storeMessage(const ToServerMessage& msg);

  // One pull pass over msg.pull_request, bounded by Pull(): messages older than its
  // time to live are dropped, then at most one portion is taken, oldest first, key after
  // key. Receipts are not recorded here: the caller settles the pass with
  // deliverReceipts() or putBack(). On error nothing stays taken.
  boost::asio::awaitable<Result<PulledMessages>> checkForMessage(const ToServerMessage& msg);

  // The long poll: joins the channels of the pulled lookup keys on the store client's
  // subscriber hub, pulls again, then waits up to `timeout` seconds (capped at
  // kMaxLongPoll) for a notification and pulls a third time. When the hub's connection
  // broke and came back during the wait, it pulls again and goes on waiting if that finds
  // nothing. It leaves the hub on every way out. Settled by the caller like a pull.
  boost::asio::awaitable<Result<PulledMessages>> subscribe(const ToServerMessage& msg,
                                                           std::int64_t timeout);

  // Shutdown: every waiting long poll answers now with its empty answer, and later ones
  // answer at once. Thread-safe.
  void stopLongPolls();
  std::size_t waitingLongPolls() const noexcept { return waiting_.load(); }
  // Of those, the ones past their second pass and asleep until a notification, their
  // deadline or their client going away.
  std::size_t sleepingLongPolls() const noexcept { return sleeping_.load(); }

  // The answer to an invitation stored under `lookupKey`, read (not taken);
  // std::nullopt when there is none.
  boost::asio::awaitable<Result<std::optional<std::string>>> GetAnswerToInvitation(
      std::string_view lookupKey);

  // Settling a pull. deliverReceipts records the receipts of the messages of a response
  // that is being returned; on a store error it puts every message back and fails.
  // putBack returns every taken message to its key with its original bytes and score;
  // a message it cannot put back is logged at level error.
  boost::asio::awaitable<Status> deliverReceipts(const PulledMessages& pull);
  // One message's receipt, requested under `deliveryUuid`; a failure may leave the
  // request and the receipt both in place, never neither.
  boost::asio::awaitable<Status> deliverReceipt(const std::string& deliveryUuid);
  boost::asio::awaitable<void> putBack(const PulledMessages& pull);

  // Durability before an answer: when RouterOptions::storeReplicas is N > 0, waits until N
  // replicas (of every master) hold everything written to the store before the call, so a
  // failover cannot lose what the answer promises; with N = 0 it returns at once and costs
  // nothing. Call it after the last write an answer depends on (store, receipts, removals of
  // what a reply hands out) and before the answer leaves; on failure (ErrorCode::unavailable:
  // fewer replicas confirmed within the command time-out, or the store did not answer) the
  // writes may or may not survive a failover, so answer 503 and let the client retry.
  boost::asio::awaitable<Status> awaitReplicas();
  std::int64_t storeReplicas() const noexcept { return storeReplicas_; }

  // A long poll never waits longer than this, whatever the request asks for.
  static constexpr std::int64_t kMaxLongPoll = 365LL * 24 * 3600;

 private:
  boost::asio::awaitable<Result<std::string>> route(const ToServerMessage& msg, const Sealer& seal);
  // Sections handled by other modules (videoserver/, invitation/), each called with the
  // small context it needs; their places in Route are fixed here. Each raises the
  // section's counter first, then hands the request to its module.
  boost::asio::awaitable<Result<FromServerMessage>> handleVideo(const ToServerMessage& msg);
  boost::asio::awaitable<Result<FromServerMessage>> handleMatriochka(const ToServerMessage& msg);
  boost::asio::awaitable<Result<FromServerMessage>> handleInvitation(const ToServerMessage& msg);
  // One store command that the request's cancellation cannot cut off half-way.
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> args);
  boost::asio::awaitable<Status> incrCounter(std::string_view counter);
  // A pull pass of a long poll after its wait, tried twice when the first fails.
  boost::asio::awaitable<Result<PulledMessages>> passAfterWake(const ToServerMessage& msg);
  // Takes what is left of `portion` from one lookup key into `out`; false when the key
  // held nothing (the pass then looks for an invitation answer).
  boost::asio::awaitable<Result<bool>> pullKey(const std::string& lookupKey, PulledMessages& out,
                                               PullPortion& portion);

  const std::string name_ = "Redis";
  const Identity& server_;
  const std::unique_ptr<StoreClient> client_;
  const std::int64_t invitationTimeout_;
  const RequestLimits limits_;
  const PullOptions pull_;
  PasswordHasher hasher_;
  const std::size_t maxLongPolls_;
  const std::int64_t storeReplicas_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> sleeping_{0};
  std::atomic<bool> stopping_{false};
};

// Makes the store client for `redisUrl` ("host:port", empty for the local default),
// `password` (empty: no authentication) and `db`, then writes "statistics:start": the
// first contact with the store. Returns the router or the store's error.
boost::asio::awaitable<Result<std::unique_ptr<RedisRouter>>> NewRedisRouter(
    boost::asio::any_io_executor ex, const Identity& server, std::string redisUrl,
    std::string password, int db, std::int64_t invitationTimeout, RouterOptions options = {});

// The same for start-up, before serving: runs `io` on the calling thread until the first
// write has completed. Nothing else may be running `io` meanwhile.
Result<std::unique_ptr<RedisRouter>> NewRedisRouterBlocking(
    boost::asio::io_context& io, const Identity& server, std::string redisUrl, std::string password,
    int db, std::int64_t invitationTimeout, RouterOptions options = {});

}  // namespace vevuzezu::server
