#pragma once
// A redis-server out of memory, as a store refuses writes when it reached its `maxmemory`
// with the policy noeviction, and what it holds, for tests that fill a store up.

#include <cstdint>

namespace kestotest {

class RedisServer;

// used_memory of INFO memory: what the store counts against its limit.
std::int64_t usedMemory(const RedisServer& redis);

// Writes `junkBytes` of junk (keys "junk:<n>"), then sets the policy noeviction and a
// `maxmemory` `margin` bytes below what the store holds apart from its clients' buffers
// (used_memory less mem_clients_normal): those buffers shrink when idle, and a limit
// reckoned with them would let the store out of being full by itself. From then on every
// write that may grow memory is refused until more than `margin` (plus the buffers) was
// freed. Checks that a write is refused (a test failure otherwise). Give the limit back
// with CONFIG SET maxmemory 0.
void makeFull(const RedisServer& redis, std::int64_t junkBytes, std::int64_t margin);

}  // namespace kestotest
