#pragma once
// A plain SUBSCRIBE to one channel on a connection of its own (hiredis, blocking), for a
// test that checks what the server under test publishes from the store's side, without
// going through the server's own store client. Plain TCP, no password.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct redisContext;

namespace kestotest {

class RedisServer;

class ChannelListener {
 public:
  // Returns once the store has confirmed the subscription; throws std::runtime_error when
  // it cannot.
  ChannelListener(const RedisServer& redis, const std::string& channel);
  ~ChannelListener();
  ChannelListener(const ChannelListener&) = delete;
  ChannelListener& operator=(const ChannelListener&) = delete;

  // The payload of the next message published on the channel; std::nullopt when none
  // came within `timeout` (the listener cannot be used after that).
  std::optional<std::string> next(std::chrono::milliseconds timeout);

 private:
  struct Free {
    void operator()(redisContext* c) const;
  };
  std::unique_ptr<redisContext, Free> c_;
};

}  // namespace kestotest
