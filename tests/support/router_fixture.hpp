#pragma once
// The router tests' fixture: a real redis-server (one per suite, flushed before each test),
// a router made by NewRedisRouter, ways to run Route to its end, and a look into the store.
//
// RouterTest runs the io_context on the test's own thread, handler by handler and only
// while the test waits for something, so that a test knows where the router's coroutines
// are (a long poll asleep in its wait). SectionTest runs it on four threads, so that
// concurrent requests really overlap.

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/io_threads.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/store_probe.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/messages.pb.h"
#include "vevuzezu/server/identity/identity.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace kestotest {

namespace asio = boost::asio;
using vevuzezu::FromServerMessage;
using vevuzezu::Invitation;
using vevuzezu::PackedUserMessage;
using vevuzezu::ToServerMessage;
using RouteResult = vevuzezu::Result<std::optional<FromServerMessage>>;

// Collects the lines the router writes through the package logger.
class CapturingWriter : public vevuzezu::log::Writer {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> take();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RouterTest : public RedisTest {
 protected:
  // The cap on invitation time-outs (milliseconds) of the router SetUp makes.
  static constexpr std::int64_t kDefaultCap = 86400;

  // `ioThreads` 0: the io_context runs on the test's thread (runUntil and the ways to
  // route below run it); more: on a pool of that many threads.
  explicit RouterTest(int ioThreads = 0) : io_(ioThreads), pooled_(ioThreads > 0) {}

  void SetUp() override;
  void TearDown() override;

  // Room in the password hashing queue for every request the tests send at once: a full
  // pool turning requests away has tests of its own.
  static vevuzezu::server::RouterOptions roomyOptions();
  // A router with its own cap on invitation time-outs (milliseconds) and options; null
  // (and a test failure) when it cannot be made.
  std::unique_ptr<vevuzezu::server::RedisRouter> createRouter(
      std::int64_t invitationTimeout, vevuzezu::server::RouterOptions options = roomyOptions());

  // Waits until `done` holds, running the io_context meanwhile when the test's thread runs
  // it; false after `bound`, which only keeps a broken router from hanging the test.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

  // Starts Route for `msg` (kept alive by the coroutine) with `slot` as the request's
  // cancellation; the outcome lands in *out. For the test's own thread: runUntil waits.
  void spawnRoute(ToServerMessage msg, std::shared_ptr<std::optional<RouteResult>> out,
                  asio::cancellation_slot slot = {});
  // Route to its end, on `router` (default: router_).
  RouteResult route(const ToServerMessage& msg, vevuzezu::server::RedisRouter* router = nullptr);
  // The same with the replay check of `admission`.
  RouteResult routeAdmitted(const ToServerMessage& msg,
                            const vevuzezu::server::Admission& admission,
                            vevuzezu::server::RedisRouter* router = nullptr);
  // The response of a request that must succeed with one.
  FromServerMessage routeOk(const ToServerMessage& msg,
                            vevuzezu::server::RedisRouter* router = nullptr);
  // Starts every request before waiting for any: they run interleaved.
  std::vector<RouteResult> routeAll(const std::vector<ToServerMessage>& msgs);

  // The store as the router left it, read on connections of the test's own.
  static StoreProbe store() { return StoreProbe(redis()); }
  std::int64_t counter(const std::string& name) const { return store().counter(name); }
  Members zset(const std::string& key) const { return store().zset(key); }
  bool exists(const std::string& key) const { return store().exists(key); }
  std::int64_t pttl(const std::string& key) const { return store().pttl(key); }
  std::vector<std::string> keysMatching(const std::string& pattern) const {
    return store().keys(pattern);
  }
  // Waits until the store counts `n` subscribers of `channel`.
  bool waitSubscribers(const std::string& channel, std::int64_t n);

  // Lets the router's connections (the store's default user) reach only keys matching
  // `patterns`; TearDown gives every key back.
  void restrictKeys(const std::vector<std::string>& patterns);
  // Route while the router's connections reach only keys matching `patterns`; every key
  // is given back afterwards.
  RouteResult routeReaching(const std::vector<std::string>& patterns, const ToServerMessage& msg);

  vevuzezu::server::Identity identity_;
  IoThreads io_;
  std::shared_ptr<CapturingWriter> capture_ = std::make_shared<CapturingWriter>();
  std::unique_ptr<vevuzezu::server::RedisRouter> router_;

 private:
  // Waits for `f`, running the io_context when the test's thread runs it; false when the
  // bound passed first.
  template <typename T>
  bool wait(std::future<T>& f) {
    if (pooled_) {
      f.wait();
      return true;
    }
    return runUntil(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }

  bool pooled_;
};

class SectionTest : public RouterTest {
 protected:
  SectionTest() : RouterTest(4) {}
};

}  // namespace kestotest
