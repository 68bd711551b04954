#pragma once
// The router's Lua scripts. A script runs in the store as one atomic step, which a
// MULTI/EXEC transaction cannot replace where a write must be refused before anything is
// written: the store does not roll a transaction back when one of its commands fails at
// run time (a key of the wrong kind), so the earlier commands would stay done. A script
// checks first, and a store short of memory refuses only its first write (then nothing is
// written). Scripts are sent whole with EVAL: a few hundred octets, which the store
// compiles once and finds again by digest.

#include <cstddef>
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

// A pulled message stays in the store until the reply carrying it has reached its client;
// meanwhile it is leased: the member is replaced, under the same score, by its lease form
//   "\0L" <12-digit deadline, Unix seconds> <16-octet lease token> <the stored bytes>
// which no other pull takes before the deadline. A stored member is a serialized message
// and never begins with a zero octet (field number 0 does not exist), so the two forms
// cannot be confused. Settling removes the lease forms; releasing turns them back into
// the stored bytes; a lease whose holder vanished (the server was killed while writing)
// is turned back by the first pull that meets it after its deadline. So a message leaves
// the store only once delivered, and a crash delays it at most by the lease.
inline constexpr std::size_t kLeaseHeader = 30;

// Leases the oldest messages of one lookup key that fit a portion.
//   KEYS[1] msg:<lookup key>
//   ARGV[1] most messages (at least 1)  ARGV[2] most octets
//   ARGV[3] '1': the first message is taken whatever its size
//   ARGV[4] messages scored below this are dropped first ('': none are)
//   ARGV[5] now (Unix seconds)  ARGV[6] the lease's deadline  ARGV[7] the lease token
// Returns member, score, member, score... (the stored bytes) lowest score first. Reads
// one member at a time, so the store never copies more than the portion; live leases of
// other pulls are stepped over, at most ARGV[1] + 256 of them.
inline constexpr std::string_view kLeasePortion = R"lua(
if ARGV[4] ~= '' then redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[4]) end
local most, room, firstAlways = tonumber(ARGV[1]), tonumber(ARGV[2]), ARGV[3] == '1'
local now = tonumber(ARGV[5])
local prefix = '\0L' .. string.format('%012d', tonumber(ARGV[6])) .. ARGV[7]
local out, used, taken, rank, skips = {}, 0, 0, 0, 0
while taken < most and skips <= most + 256 do
  local e = redis.call('ZRANGE', KEYS[1], rank, rank, 'WITHSCORES')
  if #e == 0 then break end
  local member, score = e[1], e[2]
  if string.byte(member, 1) == 0 then
    if #member >= 30 and tonumber(string.sub(member, 3, 14)) < now then
      -- an abandoned lease: back to the stored bytes, which the loop then meets again
      redis.call('ZREM', KEYS[1], member)
      redis.call('ZADD', KEYS[1], score, string.sub(member, 31))
    else
      rank = rank + 1
    end
    skips = skips + 1
  else
    used = used + #member
    if used > room and not (taken == 0 and firstAlways) then break end
    redis.call('ZREM', KEYS[1], member)
    redis.call('ZADD', KEYS[1], score, prefix .. member)
    out[#out + 1] = member
    out[#out + 1] = score
    taken = taken + 1
    rank = rank + 1
  end
end
return out
)lua";

// Ends the lease of one pull over one lookup key: '1' removes the leased messages (their
// reply was delivered), '0' turns them back into the stored bytes (it was not).
//   KEYS[1] msg:<lookup key>
//   ARGV[1] '1' or '0'  ARGV[2] the lease token  ARGV[3...] the scores of the leased
//   messages (each distinct score once is enough)
// Returns the number of messages removed or turned back: fewer than leased when a lease
// ran out and another pull took its message.
inline constexpr std::string_view kEndLease = R"lua(
local settle, token, done = ARGV[1] == '1', ARGV[2], 0
for i = 3, #ARGV do
  local members = redis.call('ZRANGEBYSCORE', KEYS[1], ARGV[i], ARGV[i])
  for _, member in ipairs(members) do
    if string.byte(member, 1) == 0 and string.sub(member, 15, 30) == token then
      redis.call('ZREM', KEYS[1], member)
      if not settle then redis.call('ZADD', KEYS[1], ARGV[i], string.sub(member, 31)) end
      done = done + 1
    end
  end
end
return done
)lua";

// Turns back every message that one pull leased from one lookup key, when the pull does
// not know which (the reply to its lease was lost): looks at the oldest ARGV[2] members.
//   KEYS[1] msg:<lookup key>   ARGV[1] the lease token  ARGV[2] how many members to look at
inline constexpr std::string_view kReleaseLeaseByToken = R"lua(
local token, done = ARGV[1], 0
local e = redis.call('ZRANGE', KEYS[1], 0, tonumber(ARGV[2]) - 1, 'WITHSCORES')
for i = 1, #e, 2 do
  local member = e[i]
  if string.byte(member, 1) == 0 and string.sub(member, 15, 30) == token then
    redis.call('ZREM', KEYS[1], member)
    redis.call('ZADD', KEYS[1], e[i + 1], string.sub(member, 31))
    done = done + 1
  end
end
return done
)lua";

// Marks a sealed request as seen, and counts it, unless it was seen before.
//   KEYS[1] rpl:<sealing digest>  KEYS[2] the request counter  ARGV[1] seconds to remember
// Returns 1 for a request not seen before, 0 for a second arrival (nothing written).
inline constexpr std::string_view kAcceptOnce = R"lua(
if not redis.call('SET', KEYS[1], '1', 'NX', 'EX', ARGV[1]) then return 0 end
redis.call('INCR', KEYS[2])
return 1
)lua";

}  // namespace vevuzezu::server::scripts
