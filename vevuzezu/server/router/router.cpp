#include "vevuzezu/server/router/router.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/client_state.hpp"
#include "vevuzezu/server/router/store_script.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/router/wait_request.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

RedisRouter::RedisRouter(const Identity& server, std::unique_ptr<StoreClient> client,
                         std::int64_t invitationTimeout, RouterOptions options)
    : server_(server),
      client_(std::move(client)),
      invitationTimeout_(invitationTimeout),
      limits_(options.limits),
      bounds_(options.bounds),
      storeReplicas_(std::max<std::int64_t>(options.storeReplicas, 0)),
      hasher_(options.hashing),
      counters_(*client_),
      receipts_(*client_, options.bounds),
      mailbox_(*client_, counters_, receipts_, options.pull, options.bounds),
      longPoll_(*client_, counters_, mailbox_, {options.maxLongPolls, options.maxLongPollBytes}),
      replay_(*client_, counters_, options.replayWindow) {}

namespace {

// The most octets one reply to the pull's read may hold: a portion, or one message larger
// than a portion (the first of a reply is taken whatever its size; a stored message is at
// most maxMessageSize), plus the framing of every element. The store client refuses
// larger replies, so its limit must admit this one.
std::size_t pullReplyBytes(const RouterOptions& options) {
  constexpr std::int64_t kCap = std::int64_t{1} << 40;  // keeps the sum below overflow
  const std::int64_t payload =
      std::min(std::max(options.pull.maxBytes, options.limits.maxMessageSize), kCap);
  const std::int64_t framing = std::min(options.pull.maxMessages, kCap) * 128 + (1 << 20);
  return static_cast<std::size_t>(payload + framing);
}

}  // namespace

asio::awaitable<Result<FromServerMessage>> RedisRouter::storeMessage(const ToServerMessage& msg) {
  co_return co_await mailbox_.store(msg);
}

asio::awaitable<Result<PulledMessages>> RedisRouter::checkForMessage(const ToServerMessage& msg) {
  co_return co_await mailbox_.pass(msg);
}

asio::awaitable<Result<PulledMessages>> RedisRouter::subscribe(const ToServerMessage& msg,
                                                               std::int64_t timeout) {
  co_return co_await longPoll_.wait(msg, timeout);
}

asio::awaitable<Status> RedisRouter::awaitReplicas() {
  if (storeReplicas_ == 0) co_return Status{};
  co_return co_await client_->awaitReplicas(storeReplicas_);
}

asio::awaitable<Result<Routed>> RedisRouter::Route(const ToServerMessage& msg,
                                                   const Admission* admission) {
  ToServerMessage own = msg;
  co_return co_await Route(std::move(own), admission);
}

asio::awaitable<Result<Routed>> RedisRouter::Route(ToServerMessage&& msg,
                                                   const Admission* admission) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto out = co_await route(msg, admission);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return out;
}

asio::awaitable<Result<std::optional<FromServerMessage>>> RedisRouter::routeAndSettle(
    const ToServerMessage& msg) {
  auto r = co_await Route(msg);
  if (!r) co_return std::move(r).error();
  // The response is the caller's now, whatever settling does: a settle step that failed
  // leaves the messages to come again, never takes them.
  if (auto st = co_await r->delivery.confirm(); !st) {
    logger().error("failed to settle a delivered pull, its messages come again: " +
                   std::string(st.error().what()));
  }
  co_return std::move(r->response);
}

asio::awaitable<Result<Routed>> RedisRouter::route(ToServerMessage& msg,
                                                   const Admission* admission) {
  using Out = Result<Routed>;
  const auto& log = logger();
  // Before the first store command: a refused request leaves no trace in the store.
  if (auto st = checkRequestLimits(msg, limits_); !st) co_return Out(std::move(st).error());

  std::optional<FromServerMessage> response;
  const bool stored = msg.messages_size() > 0;
  const bool pulling = msg.pull_request_size() > 0;
  // On one server the request's first steps (its count or replay check, the store, the
  // first lease) share one round trip.
  const bool together = !client_->cluster() && (stored || pulling);
  if (!together) {
    if (auto st = co_await replay_.admit(admission); !st) co_return Out(std::move(st).error());
  }

  std::optional<Result<PulledMessages>> passed;  // the first pull pass
  if (together) {
    if (stored) log.info("storing message");
    if (pulling) log.info("checking for messages");
    auto begun = co_await begin(msg, admission);
    if (!begun) co_return Out(std::move(begun).error());
    response = std::move(begun->stored);
    if (begun->pull) passed.emplace(std::move(*begun->pull));
  } else {
    if (stored) {
      log.info("storing message");
      auto r = co_await storeMessage(msg);
      if (!r) co_return Out(std::move(r).error());
      response = std::move(*r);
    }
    if (pulling) {
      log.info("checking for messages");
      passed.emplace(co_await checkForMessage(msg));
    }
  }

  // The pull's messages stay leased until the response returned is known.
  std::optional<PulledMessages> pull;
  if (pulling) {
    auto& r = *passed;
    if (!r) co_return Out(std::move(r).error());
    if (msg.timeout() > 0 && !hasPullResult(r->response)) {
      log.info("long poll, subscribing for messages");
      keepForWait(msg);
      r = co_await subscribe(msg, msg.timeout());
      if (!r) co_return Out(std::move(r).error());
    }
    pull = std::move(*r);
    response.reset();
  }

  using Handler =
      asio::awaitable<Result<FromServerMessage>> (RedisRouter::*)(const ToServerMessage&);
  struct Section {
    bool present;
    std::string_view logLine;
    Handler handler;
  };
  const Section later[] = {
      {msg.has_video_data(), "handling video", &RedisRouter::handleVideo},
      {msg.has_matriochka_message(), "handling matriochka", &RedisRouter::handleMatriochka},
      {msg.has_invitation(), "handling invitation", &RedisRouter::handleInvitation},
  };
  bool replaced = false;  // a later section's response replaced the pull's
  for (const auto& s : later) {
    if (!s.present) continue;
    log.info(s.logLine);
    auto r = co_await (this->*s.handler)(msg);
    if (!r) {
      if (pull) co_await mailbox_.release(*pull);
      co_return Out(std::move(r).error());
    }
    response = std::move(*r);
    replaced = true;
  }

  // Stored messages are acknowledged only once the replicas asked for hold them.
  if (!pull || replaced) {
    // The pull's messages are in no reply that goes out: they wait for the next pull.
    if (pull) co_await mailbox_.release(*pull);
    if (stored) {
      if (auto st = co_await awaitReplicas(); !st) co_return Out(std::move(st).error());
    }
    co_return Routed{std::move(response), Delivery()};
  }

  // A client that went away gets nothing: its messages wait for the next pull. One that
  // half-closed still reads the answer.
  if (co_await clientState() == ClientState::gone) {
    co_await mailbox_.release(*pull);
    co_return Out(requestCancelledError());
  }
  if (stored) {
    if (auto st = co_await awaitReplicas(); !st) {
      co_await mailbox_.release(*pull);
      co_return Out(std::move(st).error());
    }
  }
  // A pull's settling (after the reply) does not wait for replicas: a failover that lost
  // a removal brings a delivered message back, which at least once allows.
  FromServerMessage answer = std::move(pull->response);
  pull->response.Clear();
  co_return Routed{std::move(answer), Delivery(mailbox_, std::move(*pull))};
}

asio::awaitable<Result<RedisRouter::Begun>> RedisRouter::stepByStep(const ToServerMessage& msg,
                                                                    const Admission* admission) {
  if (auto st = co_await replay_.admit(admission); !st) co_return std::move(st).error();
  Begun out;
  if (msg.messages_size() > 0) {
    auto r = co_await mailbox_.store(msg);
    if (!r) co_return std::move(r).error();
    out.stored = std::move(*r);
  }
  if (msg.pull_request_size() > 0) {
    auto p = co_await mailbox_.pass(msg);
    if (!p) co_return std::move(p).error();
    out.pull = std::move(*p);
  }
  co_return out;
}

asio::awaitable<Result<RedisRouter::Begun>> RedisRouter::begin(const ToServerMessage& msg,
                                                               const Admission* admission) {
  const bool stored = msg.messages_size() > 0;
  const bool pulling = msg.pull_request_size() > 0;
  std::optional<ReplayWindow::Step> admit;
  if (!replay_.countsOnly(admission)) {
    auto a = replay_.admitStep(*admission);
    if (!a) co_return std::move(a).error();
    admit = std::move(*a);
  }
  std::optional<ScriptStep> store;
  if (stored) {
    store = mailbox_.storeStep(msg);
    // Messages that cannot be stored: the steps one at a time give the store's error.
    if (!store) co_return co_await stepByStep(msg, admission);
  }

  // The count, or the replay check, which the later steps are guarded by: a second
  // arrival's store and lease do nothing.
  std::vector<ScriptStep> steps;
  steps.push_back(admit ? admit->step : ScriptStep{nullptr, commandArgs("INCR", keys::kTotal)});
  if (store) {
    if (admit) ReplayWindow::guard(*store, *admit);
    steps.push_back(std::move(*store));
  }
  std::optional<Mailbox::PassStart> start;
  if (pulling) {
    start = mailbox_.passStart(msg);
    steps.push_back(start->lease);
    if (admit) ReplayWindow::guard(steps.back(), *admit);
  }
  auto replies = co_await runPipelined(*client_, std::move(steps));
  // A check the store did not know set no mark, so the steps it guards did nothing.
  if (admit && replies[0].unknown) co_return co_await stepByStep(msg, admission);
  Status admitted =
      admit ? ReplayWindow::admitted(replies[0].reply) : Counters::counted(replies[0].reply);
  std::size_t next = 1;
  SteppedReply* storeReply = stored ? &replies[next++] : nullptr;
  SteppedReply* leaseReply = pulling ? &replies[next++] : nullptr;

  // A lease that did not run is sent by the pass; one that ran comes with its reply.
  const bool leaseRan = leaseReply != nullptr && !leaseReply->unknown;
  std::optional<Result<Reply>> firstLease;
  if (leaseRan) firstLease.emplace(std::move(leaseReply->reply));
  if (!admitted) {
    if (firstLease) co_await mailbox_.undoStart(msg, *start, std::move(*firstLease));
    co_return std::move(admitted).error();
  }

  std::optional<Result<FromServerMessage>> storedResponse;
  if (storeReply != nullptr && storeReply->unknown) {
    // The store did not know the store's script: the lease ran without the messages the
    // pull must see, so it is turned back and sent again once they are stored.
    if (firstLease) {
      co_await mailbox_.undoStart(msg, *start, std::move(*firstLease));
      firstLease.reset();
    }
    storedResponse.emplace(co_await mailbox_.store(msg));
  } else if (storeReply != nullptr) {
    storedResponse.emplace(Mailbox::stored(msg, std::move(storeReply->reply)));
  }
  if (storedResponse && !*storedResponse) {
    if (firstLease) co_await mailbox_.undoStart(msg, *start, std::move(*firstLease));
    co_return std::move(*storedResponse).error();
  }

  Begun out;
  if (storedResponse) out.stored = std::move(**storedResponse);
  if (pulling) {
    auto p = co_await mailbox_.pass(msg, *start, std::move(firstLease), leaseRan);
    if (!p) co_return std::move(p).error();
    out.pull = std::move(*p);
  }
  co_return out;
}

Result<std::unique_ptr<StoreClient>> createStoreClient(asio::any_io_executor ex,
                                                       std::string redisUrl, std::string password,
                                                       int db, const RouterOptions& options) {
  StoreOptions store;
  store.address = std::move(redisUrl);
  store.password = std::move(password);
  store.db = db;
  store.clusterSeeds = options.storeClusterSeeds;
  store.user = options.storeUser;
  store.tls = options.storeTls;
  store.limits.maxReplyBytes = std::max(store.limits.maxReplyBytes, pullReplyBytes(options));
  // A portion is read as member, score, member, score...
  store.limits.maxArrayElements = std::max(
      store.limits.maxArrayElements,
      static_cast<std::size_t>(std::min<std::int64_t>(options.pull.maxMessages, 1LL << 40)) * 2);
  return StoreClient::create(std::move(ex), std::move(store));
}

asio::awaitable<Result<std::unique_ptr<RedisRouter>>> NewRedisRouter(
    const Identity& server, std::unique_ptr<StoreClient> client, std::int64_t invitationTimeout,
    RouterOptions options) {
  auto router =
      std::make_unique<RedisRouter>(server, std::move(client), invitationTimeout, options);
  auto r = co_await router->Client().command(
      commandArgs("SET", keys::kStart, rfc3339Utc(std::chrono::system_clock::now())));
  if (!r) co_return std::move(r).error();
  co_await loadScripts(router->Client(), scripts::kAll);
  co_return std::move(router);
}

asio::awaitable<Result<std::unique_ptr<RedisRouter>>> NewRedisRouter(
    asio::any_io_executor ex, const Identity& server, std::string redisUrl, std::string password,
    int db, std::int64_t invitationTimeout, RouterOptions options) {
  auto client =
      createStoreClient(std::move(ex), std::move(redisUrl), std::move(password), db, options);
  if (!client) co_return std::move(client).error();
  co_return co_await NewRedisRouter(server, std::move(*client), invitationTimeout,
                                    std::move(options));
}

Result<std::unique_ptr<RedisRouter>> RedisRouter::createBlocking(
    asio::io_context& io, const Identity& server, std::unique_ptr<StoreClient> client,
    std::int64_t invitationTimeout, RouterOptions options) {
  std::optional<Result<std::unique_ptr<RedisRouter>>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await NewRedisRouter(server, std::move(client), invitationTimeout, options));
      },
      asio::detached);
  // run() would not return: the store client's connections keep reading. Run handlers
  // one at a time until the write has an answer.
  if (io.stopped()) io.restart();
  while (!out && !io.stopped()) io.run_one();
  if (!out) return Error("start-up of the router was interrupted");
  return std::move(*out);
}

Result<std::unique_ptr<RedisRouter>> RedisRouter::createBlocking(
    asio::io_context& io, const Identity& server, std::string redisUrl, std::string password,
    int db, std::int64_t invitationTimeout, RouterOptions options) {
  auto client =
      createStoreClient(io.get_executor(), std::move(redisUrl), std::move(password), db, options);
  if (!client) return std::move(client).error();
  return RedisRouter::createBlocking(io, server, std::move(*client), invitationTimeout,
                                     std::move(options));
}

}  // namespace vevuzezu::server
