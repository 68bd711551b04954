#pragma once
// RedisRouter: the server's only stateful component, a thin dispatcher. Route() admits
// and counts a request, hands the sections it carries in a fixed order (stored messages,
// pull with an optional long poll, video, nested forwarding, invitation) to their parts
// (Mailbox, LongPoll, the section modules) and returns the response of the last section
// handled, with the settle step the caller runs once the reply was written (a pulled
// message leaves the store only once delivered). Everything remembered between requests
// lives in the store.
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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/invitation/password_hasher.hpp"
#include "vevuzezu/server/router/cancellation.hpp"
#include "vevuzezu/server/router/counters.hpp"
#include "vevuzezu/server/router/delivery.hpp"
#include "vevuzezu/server/router/long_poll.hpp"
#include "vevuzezu/server/router/mailbox.hpp"
#include "vevuzezu/server/router/receipts.hpp"
#include "vevuzezu/server/router/replay_window.hpp"
#include "vevuzezu/server/router/router_options.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

class Identity;

class RedisRouter {
 public:
  // `server` must outlive the router, which owns `client` (whoever made it may keep using
  // it for as long as the router lives: the sweep, the health probe, the drain). Makes no
  // contact with the store; NewRedisRouter is the usual way in. Starts the password
  // hashing threads.
  RedisRouter(const Identity& server, std::unique_ptr<StoreClient> client,
              std::int64_t invitationTimeout, RouterOptions options = {});
  RedisRouter(const RedisRouter&) = delete;
  RedisRouter& operator=(const RedisRouter&) = delete;

  // For start-up, before serving: NewRedisRouter, running `io` on the calling thread until
  // the first write has completed. Nothing else may be running `io` meanwhile.
  static Result<std::unique_ptr<RedisRouter>> createBlocking(boost::asio::io_context& io,
                                                             const Identity& server,
                                                             std::unique_ptr<StoreClient> client,
                                                             std::int64_t invitationTimeout,
                                                             RouterOptions options = {});
  static Result<std::unique_ptr<RedisRouter>> createBlocking(
      boost::asio::io_context& io, const Identity& server, std::string redisUrl,
      std::string password, int db, std::int64_t invitationTimeout, RouterOptions options = {});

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
  boost::asio::awaitable<Result<std::optional<FromServerMessage>>> routeAndSettle(
      const ToServerMessage& msg);

  // The long polls (see LongPoll): stopping them for shutdown, and their figures.
  void stopLongPolls() { longPoll_.stop(); }
  std::size_t waitingLongPolls() const noexcept { return longPoll_.waiting(); }
  std::size_t sleepingLongPolls() const noexcept { return longPoll_.sleeping(); }
  std::size_t longPollBytes() const noexcept { return longPoll_.heldBytes(); }
  // Requests waiting for the password hashing pool.
  std::size_t hashingQueue() const noexcept { return hasher_.waiting(); }

  // For tests and tools that look at the store or hash passwords beside the router; the
  // server's own parts are handed the store client by the wiring that made it.
  StoreClient& Client() const noexcept { return *client_; }
  PasswordHasher& hasher() noexcept { return hasher_; }

 private:
  boost::asio::awaitable<Result<Routed>> route(ToServerMessage& msg, const Admission* admission);

  // What the request's first round trip did (begin).
  struct Begun {
    std::optional<FromServerMessage> stored;  // the store's response, when it stored
    std::optional<PulledMessages> pull;       // the first pass, when it pulls
  };
  // On one server, the first steps of a request that stores or pulls, in one round trip
  // (a pipeline on one connection, run by the store in this order): the request counter,
  // or the replay check of `admission` that carries it and guards the next steps; the store
  // of its messages; the first lease of its pull pass, which then goes on key by key.
  // Errors as the steps give them, the pass's leases released.
  boost::asio::awaitable<Result<Begun>> begin(const ToServerMessage& msg,
                                              const Admission* admission);
  // The same steps one round trip each, for what begin() cannot pipeline.
  boost::asio::awaitable<Result<Begun>> stepByStep(const ToServerMessage& msg,
                                                   const Admission* admission);

  // Section handlers, each raising its own counter first and building a fresh response.
  boost::asio::awaitable<Result<FromServerMessage>> storeMessage(const ToServerMessage& msg);
  boost::asio::awaitable<Result<PulledMessages>> checkForMessage(const ToServerMessage& msg);
  boost::asio::awaitable<Result<PulledMessages>> subscribe(const ToServerMessage& msg,
                                                           std::int64_t timeout);
  // Sections handled by other modules (videoserver/, forwarding/, invitation/), each called with
  // the small context it needs.
  boost::asio::awaitable<Result<FromServerMessage>> handleVideo(const ToServerMessage& msg);
  boost::asio::awaitable<Result<FromServerMessage>> handleMatriochka(const ToServerMessage& msg);
  boost::asio::awaitable<Result<FromServerMessage>> handleInvitation(const ToServerMessage& msg);

  // Durability before an answer: when RouterOptions::storeReplicas is N > 0, waits until N
  // replicas (of every master) hold everything written to the store before the call, so a
  // failover cannot lose what the answer promises; with N = 0 it returns at once and costs
  // nothing. On failure (ErrorCode::unavailable) the writes may or may not survive a
  // failover, so the request is answered 503 and the client retries.
  boost::asio::awaitable<Status> awaitReplicas();

  const Identity& server_;
  const std::unique_ptr<StoreClient> client_;
  const std::int64_t invitationTimeout_;
  const RequestLimits limits_;
  const StoreBounds bounds_;
  const std::int64_t storeReplicas_;
  PasswordHasher hasher_;
  Counters counters_;
  Receipts receipts_;
  Mailbox mailbox_;
  LongPoll longPoll_;
  ReplayWindow replay_;
};

// The store client for a router with `options`: `redisUrl` ("host:port", empty for the
// local default), `password` (empty: no authentication) and `db`, the cluster, user and TLS
// settings of `options`, and reply limits that admit a pull's portion. Makes no contact
// with the store.
Result<std::unique_ptr<StoreClient>> createStoreClient(boost::asio::any_io_executor ex,
                                                       std::string redisUrl, std::string password,
                                                       int db, const RouterOptions& options);

// Makes the router over `client` and writes "statistics:start": the first contact with the
// store. Returns the router or the store's error.
boost::asio::awaitable<Result<std::unique_ptr<RedisRouter>>> NewRedisRouter(
    const Identity& server, std::unique_ptr<StoreClient> client, std::int64_t invitationTimeout,
    RouterOptions options = {});

// The same, making the store client first (createStoreClient).
boost::asio::awaitable<Result<std::unique_ptr<RedisRouter>>> NewRedisRouter(
    boost::asio::any_io_executor ex, const Identity& server, std::string redisUrl,
    std::string password, int db, std::int64_t invitationTimeout, RouterOptions options = {});

}  // namespace vevuzezu::server
