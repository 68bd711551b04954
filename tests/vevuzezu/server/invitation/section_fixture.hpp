#pragma once
// Shared set-up of the invitation, video and nested-forwarding tests: a real redis-server
// (one per suite, flushed before each test), a router made by NewRedisRouter on an
// io_context run by four threads, so that concurrent requests really overlap, and ways to
// run Route for one request or for many at once.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/redis_server.hpp"
#include "tests/vevuzezu/server/store/io_threads.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/messages.pb.h"
#include "vevuzezu/server/identity/identity.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace kestotest {

namespace asio = boost::asio;
using vevuzezu::FromServerMessage;
using vevuzezu::Invitation;
using vevuzezu::PackedUserMessage;
using vevuzezu::ToServerMessage;
using RouteResult = vevuzezu::Result<std::optional<FromServerMessage>>;

class SectionTest : public RedisTest {
 protected:
  static constexpr std::int64_t kDefaultCap = 86400;

  void SetUp() override {
    RedisTest::SetUp();
    vevuzezu::server::setLogger(std::make_shared<const vevuzezu::log::Logger>(
        std::vector<std::shared_ptr<vevuzezu::log::Writer>>{}));
    router_ = makeRouter(kDefaultCap);
    ASSERT_NE(router_, nullptr);
  }
  void TearDown() override {
    // Tests that restrict the store's default user give it every key back.
    redis().command({"ACL", "SETUSER", "default", "allkeys", "allchannels", "+@all"});
    router_.reset();
  }

  // Room in the password hashing queue for every request the tests send at once: a full
  // pool turning requests away has tests of its own.
  static vevuzezu::server::RouterOptions roomyOptions() {
    vevuzezu::server::RouterOptions o;
    o.hashing.queue = 64;
    return o;
  }

  // A router with its own cap on invitation time-outs (milliseconds).
  std::unique_ptr<vevuzezu::server::RedisRouter> makeRouter(
      std::int64_t invitationTimeout, vevuzezu::server::RouterOptions options = roomyOptions()) {
    auto made = io_.run([&] {
      return vevuzezu::server::NewRedisRouter(io_.executor(), identity_, redis().address(), "", 0,
                                              invitationTimeout, options);
    });
    if (!made.ok()) {
      ADD_FAILURE() << made.error().what();
      return nullptr;
    }
    return std::move(*made);
  }

  RouteResult route(const ToServerMessage& msg, vevuzezu::server::RedisRouter* router = nullptr) {
    auto* r = router != nullptr ? router : router_.get();
    return io_.run([&] { return r->Route(msg); });
  }

  // The response of a request that must succeed with one.
  FromServerMessage routeOk(const ToServerMessage& msg,
                            vevuzezu::server::RedisRouter* router = nullptr) {
    auto r = route(msg, router);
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

  // Starts every request before waiting for any: they run interleaved on the pool.
  std::vector<RouteResult> routeAll(const std::vector<ToServerMessage>& msgs) {
    std::vector<std::future<std::optional<RouteResult>>> running;
    running.reserve(msgs.size());
    for (const auto& m : msgs) {
      running.push_back(asio::co_spawn(
          io_.ioc(),
          [this, &m]() -> asio::awaitable<std::optional<RouteResult>> {
            co_return co_await router_->Route(m);
          },
          asio::use_future));
    }
    std::vector<RouteResult> out;
    for (auto& f : running) out.push_back(std::move(*f.get()));
    return out;
  }

  std::int64_t counter(const std::string& name) {
    auto r = redis().command({"GET", "statistics:messages:" + name});
    return r.isNil() ? 0 : std::stoll(r.str());
  }
  bool exists(const std::string& key) { return redis().command({"EXISTS", key}).integer() == 1; }
  std::int64_t pttl(const std::string& key) { return redis().command({"PTTL", key}).integer(); }
  std::vector<std::string> keysMatching(const std::string& pattern) {
    std::vector<std::string> out;
    const auto reply = redis().command({"KEYS", pattern});
    for (const auto& e : reply.elements()) out.push_back(e.str());
    return out;
  }

  // Lets the router's connections (the store's default user) reach only keys matching
  // `patterns`; TearDown gives every key back.
  void restrictKeys(const std::vector<std::string>& patterns) {
    std::vector<std::string> args = {"ACL", "SETUSER", "default", "resetkeys"};
    for (const auto& p : patterns) args.push_back("~" + p);
    auto r = redis().command(args);
    ASSERT_FALSE(r.isError()) << r.str();
  }

  vevuzezu::server::Identity identity_;
  IoThreads io_{4};
  std::unique_ptr<vevuzezu::server::RedisRouter> router_;
};

inline ToServerMessage invitationRequest(const Invitation& inv, const std::string& uuid = "") {
  ToServerMessage r;
  r.set_from("client-key");
  r.set_uuid(uuid);
  *r.mutable_invitation() = inv;
  return r;
}

inline ToServerMessage storeStep(const std::string& payload, std::int32_t shortcodeLen,
                                 const std::string& password = "", std::int32_t timeout = 0) {
  Invitation inv;
  inv.set_step(1);
  inv.set_payload(payload);
  inv.set_shortcode_len(shortcodeLen);
  inv.set_password(password);
  inv.set_timeout(timeout);
  return invitationRequest(inv);
}

inline ToServerMessage fetchStep(const std::string& code, const std::string& password = "") {
  Invitation inv;
  inv.set_step(2);
  inv.set_shortcode(code);
  inv.set_password(password);
  return invitationRequest(inv);
}

inline ToServerMessage answerStep(const std::string& destination, const std::string& body,
                                  std::int32_t timeout) {
  PackedUserMessage to;
  to.set_destination(destination);
  to.set_payload(body);
  Invitation inv;
  inv.set_step(3);
  inv.set_payload(to.SerializeAsString());
  inv.set_timeout(timeout);
  inv.set_uuid("answer-uuid");
  inv.set_from("invitee-key");
  return invitationRequest(inv);
}

}  // namespace kestotest
