#pragma once
// The router's Lua scripts. A script runs in the store as one atomic step, which a
// MULTI/EXEC transaction cannot replace where a write must be refused before anything is
// written: the store does not roll a transaction back when one of its commands fails at
// run time (a key of the wrong kind), so the earlier commands would stay done. A script
// checks first, and a store short of memory refuses only its first write (then nothing is
// written). Scripts are sent whole with EVAL: a few hundred octets, which the store
// compiles once and finds again by digest.

#include <string_view>

namespace vevuzezu::server::scripts {

// Stores one message and, when it asks for a receipt, its receipt request: both or
// neither. Then announces the message.
//   KEYS[1] msg:<lookup key>   KEYS[2] dvyrq:<delivery uuid> (absent: no receipt wanted)
//   ARGV[1] score  ARGV[2] the serialized message
//   ARGV[3] msgch:<lookup key>, or '' to announce nothing: in a cluster the channel is
//           announced with SPUBLISH on its own slot's master, which a script running on
//           the slot of msg:<lookup key> cannot reach, so the caller does it after
//   ARGV[4] the requester (with KEYS[2])
// Returns 1; an error reply when a key holds another kind of value, nothing written then.
inline constexpr std::string_view kStoreMessage = R"lua(
local kind = redis.call('TYPE', KEYS[1]).ok
if kind ~= 'none' and kind ~= 'zset' then
  return redis.error_reply('WRONGTYPE ' .. KEYS[1] .. ' holds no sorted set')
end
if KEYS[2] then
  kind = redis.call('TYPE', KEYS[2]).ok
  if kind ~= 'none' and kind ~= 'set' then
    return redis.error_reply('WRONGTYPE ' .. KEYS[2] .. ' holds no set')
  end
end
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])
if KEYS[2] then redis.call('SADD', KEYS[2], ARGV[4]) end
if ARGV[3] ~= '' then redis.call('PUBLISH', ARGV[3], '!') end
return 1
)lua";

// Reads, without removing them, the oldest messages of one lookup key that fit a portion.
//   KEYS[1] msg:<lookup key>
//   ARGV[1] most messages (at least 1)  ARGV[2] most octets
//   ARGV[3] '1': the first message is taken whatever its size
//   ARGV[4] messages scored below this are dropped first ('': none are)
// Returns member, score, member, score... lowest score first. Reads one member at a time,
// so the store never copies more than the portion.
inline constexpr std::string_view kReadPortion = R"lua(
if ARGV[4] ~= '' then redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[4]) end
local most, room, firstAlways = tonumber(ARGV[1]), tonumber(ARGV[2]), ARGV[3] == '1'
local out, used = {}, 0
for rank = 0, most - 1 do
  local e = redis.call('ZRANGE', KEYS[1], rank, rank, 'WITHSCORES')
  if #e == 0 then break end
  used = used + #e[1]
  if used > room and not (rank == 0 and firstAlways) then break end
  out[#out + 1] = e[1]
  out[#out + 1] = e[2]
end
return out
)lua";

// Removes the given members of one lookup key, telling for each whether it was still
// there: a member that a concurrent pull removed first reads 0 and is not delivered again.
//   KEYS[1] msg:<lookup key>   ARGV: the members
// Returns one integer (1 removed, 0 absent) per member, in order.
inline constexpr std::string_view kRemoveMembers = R"lua(
local out = {}
for i = 1, #ARGV do out[i] = redis.call('ZREM', KEYS[1], ARGV[i]) end
return out
)lua";

}  // namespace vevuzezu::server::scripts
