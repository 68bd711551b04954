/*
 * Puts a running Redis over its memory limit by measuring what it holds and setting maxmemory
 * below that, with the figures parsed from the text of INFO memory.
 */
#include "tests/support/full_store.hpp"

#include <gtest/gtest.h>

#include <string>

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
  // Rounds up to whole chunks: 600000 bytes gives 3 keys of 262144, and 0 gives none.
  for (std::int64_t i = 0; i * kChunk < junkBytes; ++i) {
    redis.command({"SET", "junk:" + std::to_string(i), std::string(kChunk, 'j')});
  }
  // One reply for both figures, so that they describe the same moment.
  const std::string info = redis.command({"INFO", "memory"}).str();
  const auto held = infoField(info, "used_memory") - infoField(info, "mem_clients_normal");
  redis.command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  // The margin must be smaller than what is held: to Redis a maxmemory of 0 means no limit.
  redis.command({"CONFIG", "SET", "maxmemory", std::to_string(held - margin)});
  EXPECT_TRUE(redis.command({"SET", "one-more", "x"}).isError()) << "the store took a write";
}

}  // namespace kestotest
