#include "tests/support/router_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/support/wait.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace kestotest {

void CapturingWriter::write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturingWriter::take() {
  std::lock_guard lock(mu_);
  // The exchange under the lock leaves lines_ empty, so each line is returned by one call, even
  // while pool threads are still logging.
  return std::exchange(lines_, {});
}

void RouterTest::SetUp() {
  RedisTest::SetUp();
  vevuzezu::server::setLogger(std::make_shared<const vevuzezu::log::Logger>(
      std::vector<std::shared_ptr<vevuzezu::log::Writer>>{capture_}));
  router_ = createRouter(kDefaultCap);
  ASSERT_NE(router_, nullptr);
  capture_->take();  // start-up lines
}

void RouterTest::TearDown() {
  // Tests that restrict the store's default user give it every key back.
  if (redis().running()) {
    // Flushing the data does not reset ACL rules, so without this a restriction would carry over
    // to the next test on the same server.
    redis().command({"ACL", "SETUSER", "default", "allkeys", "allchannels", "+@all"});
  }
  router_.reset();
}

vevuzezu::server::RouterOptions RouterTest::roomyOptions() {
  vevuzezu::server::RouterOptions o;
  o.hashing.queue = 64;
  return o;
}

std::unique_ptr<vevuzezu::server::RedisRouter> RouterTest::createRouter(
    std::int64_t invitationTimeout, vevuzezu::server::RouterOptions options) {
  // Copies in the coroutine: it outlives this call when the wait gives up.
  auto made = io_.start([this, invitationTimeout, options] {
    return vevuzezu::server::NewRedisRouter(io_.executor(), identity_, redis().address(), "", 0,
                                            invitationTimeout, options);
  });
  if (!wait(made)) {
    ADD_FAILURE() << "the router was not made in time";
    return nullptr;
  }
  auto router = made.get();
  if (!router.ok()) {
    ADD_FAILURE() << router.error().what();
    return nullptr;
  }
  return std::move(*router);
}

bool RouterTest::runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  // With a pool, `done` is evaluated here every 5 ms while handlers run on other threads, so it
  // must tolerate running beside them.
  if (pooled_) return waitUntil(done, bound, std::chrono::milliseconds(5));
  return kestotest::runUntil(io_.ioc(), done, bound);
}

void RouterTest::spawnRoute(ToServerMessage msg, std::shared_ptr<std::optional<RouteResult>> out,
                            asio::cancellation_slot slot) {
  asio::co_spawn(
      io_.ioc(),
      [this, msg = std::move(msg), out]() -> asio::awaitable<void> {
        out->emplace(co_await router_->routeAndSettle(msg));
      },
      asio::bind_cancellation_slot(slot, asio::detached));
}

namespace {

// Route with an admission, then settled as routeAndSettle settles.
asio::awaitable<RouteResult> routeAndSettleAdmitted(vevuzezu::server::RedisRouter* router,
                                                    ToServerMessage msg,
                                                    vevuzezu::server::Admission admission) {
  auto r = co_await router->Route(msg, &admission);
  if (!r) co_return std::move(r).error();
  if (auto st = co_await r->delivery.confirm(); !st) co_return std::move(st).error();
  co_return std::move(r->response);
}

}  // namespace

RouteResult RouterTest::routeAdmitted(const ToServerMessage& msg,
                                      const vevuzezu::server::Admission& admission,
                                      vevuzezu::server::RedisRouter* router) {
  auto* r = router != nullptr ? router : router_.get();
  auto running =
      io_.start([r, msg, admission] { return routeAndSettleAdmitted(r, msg, admission); });
  if (!wait(running)) return vevuzezu::Error("route did not finish");
  return running.get();
}

RouteResult RouterTest::route(const ToServerMessage& msg, vevuzezu::server::RedisRouter* router) {
  auto* r = router != nullptr ? router : router_.get();
  auto running = io_.start([r, msg] { return r->routeAndSettle(msg); });
  if (!wait(running)) return vevuzezu::Error("route did not finish");
  return running.get();
}

FromServerMessage RouterTest::routeOk(const ToServerMessage& msg,
                                      vevuzezu::server::RedisRouter* router) {
  auto r = route(msg, router);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().what();
    return {};
  }
  // A route can succeed without a response, so the Result and the optional inside it are checked
  // separately.
  if (!r->has_value()) {
    ADD_FAILURE() << "no response";
    return {};
  }
  return std::move(**r);
}

std::vector<RouteResult> RouterTest::routeAll(const std::vector<ToServerMessage>& msgs) {
  std::vector<std::future<RouteResult>> running;
  running.reserve(msgs.size());
  for (const auto& m : msgs)
    running.push_back(io_.start([this, m] { return router_->routeAndSettle(m); }));
  std::vector<RouteResult> out;
  for (auto& f : running) {
    if (!wait(f)) {
      out.push_back(vevuzezu::Error("route did not finish"));
      continue;
    }
    out.push_back(f.get());
  }
  return out;
}

bool RouterTest::waitSubscribers(const std::string& channel, std::int64_t n) {
  // The count must equal `n` exactly: with n = 1, two subscribers keep it waiting.
  return runUntil([&] { return store().subscribers(channel) == n; }, std::chrono::seconds(20));
}

void RouterTest::restrictKeys(const std::vector<std::string>& patterns) {
  // "resetkeys" drops the patterns granted before, so calls replace one another instead of adding
  // up. {"a*"} sends "resetkeys ~a*"; an empty list leaves no key reachable.
  std::vector<std::string> args = {"ACL", "SETUSER", "default", "resetkeys"};
  for (const auto& p : patterns) args.push_back("~" + p);
  auto r = redis().command(args);
  ASSERT_FALSE(r.isError()) << r.str();
}

RouteResult RouterTest::routeReaching(const std::vector<std::string>& patterns,
                                      const ToServerMessage& msg) {
  restrictKeys(patterns);
  auto r = route(msg);
  redis().command({"ACL", "SETUSER", "default", "allkeys"});
  return r;
}

}  // namespace kestotest
