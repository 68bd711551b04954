#include "tests/support/full_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "tests/support/redis_server.hpp"

namespace kestotest {

namespace {

std::int64_t infoField(const std::string& info, const std::string& name) {
  // The newline and the colon pin the whole name, so used_memory does not match used_memory_human;
  // they are also the 2 added below to reach the value.
  const auto at = info.find("\n" + name + ":");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << name << " in INFO memory";
    return 0;
  }
  const auto from = at + name.size() + 2;
  return std::stoll(info.substr(from, info.find('\r', from) - from));
}

}  // namespace

std::int64_t usedMemory(const RedisServer& redis) {
  return infoField(redis.command({"INFO", "memory"}).str(), "used_memory");
}

void makeFull(const RedisServer& redis, std::int64_t junkBytes, std::int64_t margin) {
  constexpr std::int64_t kChunk = 256 << 10;
  for (std::int64_t i = 0; i * kChunk < junkBytes; ++i) {
    redis.command({"SET", "junk:" + std::to_string(i), std::string(kChunk, 'j')});
  }
  // What the data holds: used memory less the clients' buffers. Redis updates its figure of
  // a client's buffers only when its cron passes that client (all of them within a second),
  // so one reading may still count a query buffer already freed or leave out one still
  // held: the least of readings spread over more than a second is the sound one.
  std::int64_t held = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 6; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::string info = redis.command({"INFO", "memory"}).str();
    held = std::min(held, infoField(info, "used_memory") - infoField(info, "mem_clients_normal"));
  }
  redis.command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  redis.command({"CONFIG", "SET", "maxmemory", std::to_string(held - margin)});
  EXPECT_TRUE(redis.command({"SET", "one-more", "x"}).isError()) << "the store took a write";
}

}  // namespace kestotest
