#pragma once
// Shared set-up of the router tests: a real redis-server (one per suite, flushed before
// each test), a router made by NewRedisRouter on a single-threaded io_context, request
// builders and a way to run Route to its end.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/redis_server.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/messages.pb.h"
#include "vevuzezu/server/identity/identity.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace kestotest {

namespace asio = boost::asio;
using vevuzezu::FromServerMessage;
using vevuzezu::PackedUserMessage;
using vevuzezu::ToServerMessage;
using RouteResult = vevuzezu::Result<std::optional<FromServerMessage>>;

// The server identity as start-up leaves it for the router: only the video section reads
// it (its empty video server address).
inline const vevuzezu::server::Identity& testIdentity() {
  static const vevuzezu::server::Identity identity;
  return identity;
}

// Collects the info lines the router writes through the package logger.
class CapturingWriter : public vevuzezu::log::Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline PackedUserMessage userMessage(const std::string& destination, const std::string& payload,
                                     const std::string& deliveryUuid = "") {
  PackedUserMessage m;
  m.set_destination(destination);
  m.set_payload(payload);
  m.set_server_delivery_uuid(deliveryUuid);
  return m;
}

inline ToServerMessage storeRequest(std::vector<PackedUserMessage> messages,
                                    const std::string& from = "sender-key",
                                    const std::string& uuid = "req-1") {
  ToServerMessage r;
  r.set_from(from);
  r.set_uuid(uuid);
  for (auto& m : messages) *r.add_messages() = std::move(m);
  return r;
}

inline ToServerMessage pullRequest(const std::vector<std::string>& lookupKeys,
                                   std::int64_t timeout = 0) {
  ToServerMessage r;
  r.set_from("puller-key");
  for (const auto& k : lookupKeys) r.add_pull_request()->set_lookup_key(k);
  r.set_timeout(timeout);
  return r;
}

class RouterTest : public RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    vevuzezu::server::setLogger(std::make_shared<const vevuzezu::log::Logger>(
        std::vector<std::shared_ptr<vevuzezu::log::Writer>>{capture_}));
    auto made = vevuzezu::server::NewRedisRouterBlocking(io_, testIdentity(), redis().address(), "",
                                                         0, 86400);
    ASSERT_TRUE(made.ok()) << made.error().what();
    router_ = std::move(*made);
    capture_->take();
  }
  void TearDown() override {
    router_.reset();
    io_.stop();
  }

  // Runs the io_context until `done` holds; false after a generous bound.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    if (io_.stopped()) io_.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Starts Route for `msg` (kept alive by the coroutine) with `slot` as the request's
  // cancellation; the outcome lands in *out.
  void spawnRoute(ToServerMessage msg, std::shared_ptr<std::optional<RouteResult>> out,
                  asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        io_,
        [this, msg = std::move(msg), out]() -> asio::awaitable<void> {
          out->emplace(co_await router_->Route(msg));
        },
        asio::bind_cancellation_slot(slot, asio::detached));
  }

  RouteResult route(ToServerMessage msg) {
    auto out = std::make_shared<std::optional<RouteResult>>();
    spawnRoute(std::move(msg), out);
    if (!runUntil([&] { return out->has_value(); })) {
      return vevuzezu::Error("route did not finish");
    }
    return std::move(**out);
  }

  // The response of a request that must succeed with one.
  FromServerMessage routeOk(ToServerMessage msg) {
    auto r = route(std::move(msg));
    if (!r.ok()) {
      ADD_FAILURE() << r.error().what();
      return {};
    }
    if (!r->has_value()) {
      ADD_FAILURE() << "no response";
      return {};
    }
    return std::move(**r);
  }

  std::int64_t counter(const std::string& name) {
    auto r = redis().command({"GET", "statistics:messages:" + name});
    return r.isNil() ? 0 : std::stoll(r.str());
  }

  // Members and scores of a sorted set, lowest first.
  std::vector<std::pair<std::string, std::string>> zset(const std::string& key) {
    auto r = redis().command({"ZRANGE", key, "0", "-1", "WITHSCORES"});
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i + 1 < r.elements().size(); i += 2) {
      out.emplace_back(r.elements()[i].str(), r.elements()[i + 1].str());
    }
    return out;
  }

  // Waits until the store counts `n` subscribers of `channel`.
  bool waitSubscribers(const std::string& channel, std::int64_t n) {
    return runUntil(
        [&] {
          auto r = redis().command({"PUBSUB", "NUMSUB", channel});
          return r.elements().size() == 2 && r.elements()[1].integer() == n;
        },
        std::chrono::seconds(20));
  }

  asio::io_context io_;
  std::shared_ptr<CapturingWriter> capture_ = std::make_shared<CapturingWriter>();
  std::unique_ptr<vevuzezu::server::RedisRouter> router_;
};

}  // namespace kestotest
