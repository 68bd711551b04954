#include "vevuzezu/server/router/sweeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/store_script.hpp"
#include "vevuzezu/server/router/store_scripts.hpp"
#include "vevuzezu/server/store/clock.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/keys.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

asio::any_io_executor sweepStrand(asio::any_io_executor ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(std::move(ex));
}

// One walk's outcome, for its log line.
struct Walk {
  std::int64_t removed = 0;
  std::optional<Error> failure;
};

}  // namespace

struct MessageSweeper::State {
  State(asio::any_io_executor ex, StoreClient& c, Options o)
      : strand(sweepStrand(std::move(ex))), client(c), options(o), timer(strand) {}

  asio::any_io_executor strand;
  StoreClient& client;
  const Options options;
  asio::steady_timer timer;  // the pause or rest under way; touched on the strand only
  bool stopping = false;     // strand only
  std::atomic<bool> started{false};
  std::atomic<bool> running{false};

  // Waits on the strand for `d`; false once the sweep is to end.
  asio::awaitable<bool> wait(std::chrono::milliseconds d) {
    if (stopping) co_return false;
    timer.expires_after(d);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !stopping;
  }

  // One SCAN step of `server` from `cursor`: drops the expired messages of the keys it names and
  // returns the next cursor ("0" once the walk has seen every key).
  asio::awaitable<Result<std::string>> step(const StoreAddress& server, const std::string& cursor,
                                            Walk& walk) {
    auto scanned =
        co_await client.commandOn(server, commandArgs("SCAN", cursor, "MATCH", "msg:*", "COUNT",
                                                      std::to_string(options.keysPerStep)));
    if (!scanned) co_return std::move(scanned).error();
    const auto& e = scanned->elements();
    if (!scanned->isArray() || e.size() != 2 || !e[1].isArray()) {
      co_return Error(ErrorCode::unavailable, "unexpected reply to SCAN");
    }
    auto next = e[0].asString();
    if (!next) co_return std::move(next).error();
    // Messages scored below the cutoff are dropped: one exactly at the limit is not older
    // than it. The script keeps the mailbox's byte total.
    const std::string cutoff = std::to_string(nowUnixSeconds() - options.messageTtl);
    for (const auto& key : e[1].elements()) {
      auto dropped =
          co_await runScript(client, scripts::kDropExpired, [&](std::vector<std::string>& a) {
            a.emplace_back("2");
            a.push_back(key.str());
            a.push_back(keys::mailboxBytesOf(key.str()));
            a.push_back(cutoff);
          });
      // A key of another kind under the prefix is none of the sweep's business.
      if (dropped) walk.removed += dropped->integer();
    }
    co_return std::move(*next);
  }
};

MessageSweeper::MessageSweeper(asio::any_io_executor ex, StoreClient& client, Options options)
    : state_(std::make_shared<State>(std::move(ex), client, options)) {}

MessageSweeper::~MessageSweeper() { stop(); }

void MessageSweeper::start() {
  if (state_->options.messageTtl <= 0 || state_->started.exchange(true)) return;
  state_->running = true;
  asio::co_spawn(state_->strand, run(state_), asio::detached);
}

void MessageSweeper::stop() {
  asio::dispatch(state_->strand, [s = state_] {
    s->stopping = true;
    s->timer.cancel();
  });
}

bool MessageSweeper::done() const noexcept { return !state_->running; }

asio::awaitable<void> MessageSweeper::run(std::shared_ptr<State> s) {
  const auto& log = logger();
  while (!s->stopping) {
    Walk walk;
    // Every server that holds keys is walked: one, or each master of a cluster.
    auto servers = co_await s->client.servers();
    if (!servers) walk.failure = std::move(servers).error();
    for (const auto& server : servers ? *servers : std::vector<StoreAddress>{}) {
      std::string cursor = "0";
      do {
        auto next = co_await s->step(server, cursor, walk);
        if (!next) {
          walk.failure = std::move(next).error();
          break;
        }
        cursor = std::move(*next);
      } while (cursor != "0" && co_await s->wait(s->options.pause));
      if (walk.failure || s->stopping) break;
    }

    if (walk.failure) {
      log.error("message sweep: " + walk.failure->what());
    } else if (walk.removed > 0) {
      log.info("message sweep: " + std::to_string(walk.removed) + " expired messages removed");
    }
    (void)co_await s->wait(s->options.rest);
  }
  s->running = false;
}

}  // namespace vevuzezu::server
