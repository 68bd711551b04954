#include "tests/support/channel_listener.hpp"

#include <hiredis/hiredis.h>

#include <stdexcept>
#include <string_view>

#include "tests/support/redis_server.hpp"

namespace kestotest {

namespace {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

timeval timevalOf(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// A push ["<kind>", channel, payload-or-count] of kind `kind`.
bool isPush(const redisReply* r, std::string_view kind) {
  return r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
         r->element[0]->type == REDIS_REPLY_STRING &&
         std::string_view(r->element[0]->str, r->element[0]->len) == kind;
}

}  // namespace

void ChannelListener::Free::operator()(redisContext* c) const { redisFree(c); }

ChannelListener::ChannelListener(const RedisServer& redis, const std::string& channel) {
  const timeval tv = timevalOf(std::chrono::seconds(5));
  c_.reset(redisConnectWithTimeout("127.0.0.1", redis.port(), tv));
  if (!c_ || c_->err) {
    throw std::runtime_error("cannot reach redis-server: " + std::string(c_ ? c_->errstr : "?"));
  }
  redisSetTimeout(c_.get(), tv);
  const char* argv[] = {"SUBSCRIBE", channel.c_str()};
  const size_t lens[] = {9, channel.size()};
  ReplyPtr r(static_cast<redisReply*>(redisCommandArgv(c_.get(), 2, argv, lens)));
  if (!isPush(r.get(), "subscribe")) {
    throw std::runtime_error("SUBSCRIBE " + channel + " was not confirmed");
  }
}

ChannelListener::~ChannelListener() = default;

std::optional<std::string> ChannelListener::next(std::chrono::milliseconds timeout) {
  redisSetTimeout(c_.get(), timevalOf(timeout));
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(c_.get(), &raw) != REDIS_OK) return std::nullopt;
    ReplyPtr r(static_cast<redisReply*>(raw));
    if (isPush(r.get(), "message")) return std::string(r->element[2]->str, r->element[2]->len);
  }
}

}  // namespace kestotest
