#pragma once
// RedisRouter: the server's only stateful component. Route() counts a request, handles
// the sections it carries in a fixed order (stored messages, pull with an optional long
// poll, video, nested forwarding, invitation) and returns the response of the last
// section handled, with the settle step the caller runs once the reply was written (a
// pulled message leaves the store only once delivered). Everything
// remembered between requests lives in the store.
//
// Obligations of the caller (the HTTP layer):
// - Await Route from a coroutine running on the executor the router's store client was
//   made with, and keep `msg` alive until the awaitable completes.
// - The request's context is the awaiting coroutine's cancellation slot. co_spawn the
//   request's coroutine with a slot bound (asio::bind_cancellation_slot) and emit on it
//   from that coroutine's executor (strand): asio::cancellation_type::terminal when the
//   client goes away, partial when it half-closes (see client_state.hpp). A long poll
//   reacts to either: it stops waiting and leaves the subscriber hub; after terminal,
//   Route returns the error isRequestCancelled() recognises, after partial the wait's
//   empty answer. Store commands already sent are never cut off half-way, so a
//   cancellation cannot make a pull lose the messages it took. A coroutine's state lets
//   only terminal cancellation in by default; for a half-close to count, make its first
//   step reset_cancellation_state(asio::enable_partial_cancellation(),
//   asio::enable_terminal_cancellation()): partial is then recorded, and reaches no
//   operation of the request but the long poll's wait.
// - Route switches off the coroutine's throw-on-cancelled for its own duration (errors
//   are values here) and restores the setting before it returns.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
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
#include "vevuzezu/server/router/store_bounds.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

class Identity;

// What the router bounds: the size of one request, the portion one pull hands out (and
// the age of what it hands out), what the store keeps, and the pool that hashes invitation
// passwords away from the serving threads.
struct RouterOptions {
  RequestLimits limits;
  PullOptions pull;
  StoreBounds bounds;
  PasswordHasher::Options hashing;
  // Long polls waiting at once; beyond it a long poll is answered at once with its empty
  // answer, as if its time had run out. 0: no limit.
  std::size_t maxLongPolls = 0;
  // Octets all waiting long polls may hold together (what each keeps of its request while
  // it waits); a long poll that would pass it is answered at once like one beyond
  // maxLongPolls. 0: no limit.
  static constexpr std::size_t kDefaultMaxLongPollBytes = std::size_t{256} << 20;
  std::size_t maxLongPollBytes = kDefaultMaxLongPollBytes;
  // Seconds a signed request may take to arrive, and how long it is remembered so that a
  // second arrival of it is refused. 0: no such check.
  static constexpr std::int64_t kDefaultReplayWindow = 600;
  std::int64_t replayWindow = kDefaultReplayWindow;
  // Replicas (of each master) that must hold a request's writes (stored messages, receipt
  // requests, receipts, removals of pulled messages) before the request is answered; see
  // awaitReplicas. 0: answers do not wait for replicas.
  std::int64_t storeReplicas = 0;
  // Set: the store is a Redis Cluster with these seed nodes (StoreOptions::clusterSeeds),
  // and `redisUrl` is not used.
  std::optional<std::string> storeClusterSeeds;
  // The ACL user that authenticates with the password (StoreOptions::user); empty: the
  // default user.
  std::string storeUser;
  // Set: the store is reached over TLS (StoreOptions::tls).
  std::optional<StoreTls> storeTls;
};

class RedisRouter;

// What tells one sealed request from every other: accepted once within the replay
// window (RouterOptions::replayWindow), refused when it comes again or comes too late.
struct Admission {
  std::string sealing;        // digest fixed by the sender; empty: cannot be told apart
  std::int64_t signedAt = 0;  // Unix seconds its signature was made
};

// The settle step of a routed request, run once the fate of its reply is known. A pull
// leaves its messages leased in the store: confirm() (the reply reached the client)
// records their receipts and removes them; release() (it did not) turns them back, as if
// never pulled. A request without a pull has nothing to settle. Move-only; one of the two
// must be awaited before the router goes, else the leases run out on their own and the
// messages come again later.
class Delivery {
 public:
  Delivery() = default;
  Delivery(RedisRouter& router, PulledMessages pull) : router_(&router), pull_(std::move(pull)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) noexcept = default;

  bool pending() const { return router_ != nullptr && pull_.holdsLeases(); }
  // Errors: the store's (ErrorCode::unavailable); the messages were then turned back, or
  // their leases run out, and come again.
  boost::asio::awaitable<Status> confirm();
  boost::asio::awaitable<void> release();

 private:
  RedisRouter* router_ = nullptr;
  PulledMessages pull_;
};

// What Route hands back: the response to seal (none when the request carried no
// section) and its settle step.
struct Routed {
  std::optional<FromServerMessage> response;
  Delivery delivery;
};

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
  const StoreBounds& Bounds() const noexcept { return bounds_; }
  PasswordHasher& Hasher() noexcept { return hasher_; }

  // Routes `msg`: the response and the settle step that the caller runs once the reply
  // carrying it was written (Delivery). On error nothing stays leased. Errors: a store
  // failure (ErrorCode::unavailable: nothing is promised, the request may come again);
  // ErrorCode::full, a store refused for room, nothing of it stored; the request's
  // cancellation (isRequestCancelled); ErrorCode::limitExceeded, a request beyond the
  // limits, refused before any store command; ErrorCode::busy, an invitation password
  // that found the hashing pool full, before anything of the invitation was written or
  // counted as an attempt; other failures (a request the invitation step cannot use, a
  // stored message that does not decode) with no code.
  // With `admission` (kept alive like `msg`), the request is first accepted at most once
  // (ErrorCode::replayed: seen before within the window, or signed before it; nothing
  // else touched).
  // Given the request to keep (an rvalue, which must stay alive until Route returns), a
  // long poll trims it before its wait to what it reads afterwards (keepForWait), so a
  // waiting request holds a few hundred octets, not what it was sent with. Given a const
  // request, Route works on a copy.
  boost::asio::awaitable<Result<Routed>> Route(ToServerMessage&& msg,
                                               const Admission* admission = nullptr);
  boost::asio::awaitable<Result<Routed>> Route(const ToServerMessage& msg,
                                               const Admission* admission = nullptr);

  // Route and settle at once, for callers that keep the response itself (tests, tools):
  // the pull counts as delivered when it returns, and a settle step that fails (logged)
  // leaves its messages to come again. A response; std::nullopt (the request carries no
  // section); or an error as above.
  boost::asio::awaitable<Result<std::optional<FromServerMessage>>> RouteAndSettle(
      const ToServerMessage& msg);

  // Section handlers. Each raises its own counter first and builds a fresh response.

  // Stores every message of msg.messages under its destination and acknowledges the
  // request's uuid. All or nothing: fails (no acknowledgement, nothing of the request
  // stored) with ErrorCode::full when a mailbox would pass a bound of Bounds() or the
  // store is out of memory, or with the store's error.
  boost::asio::awaitable<Result<FromServerMessage>> storeMessage(const ToServerMessage& msg);

  // One pull pass over msg.pull_request, bounded by Pull(): messages older than its
  // time to live are dropped, then at most one portion is leased, oldest first, key after
  // key. Receipts are not recorded here: the caller settles the pass with settle() or
  // release(). On error nothing stays leased.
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
  // Octets the waiting long polls hold of their requests, together.
  std::size_t longPollBytes() const noexcept { return heldBytes_.load(); }

  // The answer to an invitation stored under `lookupKey`, read (not taken);
  // std::nullopt when there is none.
  boost::asio::awaitable<Result<std::optional<std::string>>> GetAnswerToInvitation(
      std::string_view lookupKey);

  // Settling a pull whose reply reached its client: the receipts of its messages are
  // recorded, then the messages leave the store. On a store error the leases are
  // released (the messages come again, their receipts written again, unchanged) and the
  // error returned.
  boost::asio::awaitable<Status> settle(const PulledMessages& pull);
  // One message's receipt, requested under `deliveryUuid`; a failure may leave the
  // request and the receipt both in place, never neither.
  boost::asio::awaitable<Status> deliverReceipt(const std::string& deliveryUuid);
  // Turns every message the pass leased back into a stored message with its bytes and
  // score; what cannot be turned back now (the store failed) is at the lease's deadline.
  boost::asio::awaitable<void> release(const PulledMessages& pull);
  // Records the delivery of `deliveryUuid` in dvy:<requester>, scored now, and keeps that
  // key to Bounds().receiptRetention: older receipts are dropped and the key expires that
  // long after its newest. One store command (scripts::kWriteReceipt), which a full store
  // also takes: the pull that delivers has just freed far more than a receipt costs.
  boost::asio::awaitable<Status> writeReceipt(const std::string& requester,
                                              const std::string& deliveryUuid);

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
  boost::asio::awaitable<Result<Routed>> route(ToServerMessage& msg, const Admission* admission);
  // Counts the request; with an admission, only once it was accepted as new (one round
  // trip with the count on one server).
  boost::asio::awaitable<Status> admit(const Admission* admission);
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
  const std::int64_t replayWindow_;
  const StoreBounds bounds_;
  PasswordHasher hasher_;
  const std::size_t maxLongPolls_;
  const std::size_t maxLongPollBytes_;
  const std::int64_t storeReplicas_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> sleeping_{0};
  std::atomic<std::size_t> heldBytes_{0};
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
