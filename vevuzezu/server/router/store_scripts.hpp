#pragma once
// The router's Lua scripts. A script runs in the store as one atomic step, which a
// MULTI/EXEC transaction cannot replace where a write must be refused before anything is
// written: the store does not roll a transaction back when one of its commands fails at
// run time (a key of the wrong kind), so the earlier commands would stay done. A script
// checks first, then writes. Scripts are sent whole with EVAL: a few hundred octets, which
// the store compiles once and finds again by digest.
//
// Memory. A store at its `maxmemory` (policy noeviction) refuses a script's first write
// that may grow memory (ZADD, SET, SADD, INCR...) with an OOM error; once a script has
// written anything (a ZREM, a DEL, even one that finds nothing) its later writes all go
// through. So a script that adds orders its writes with a growing one first: refused, it
// wrote nothing. Scripts that only remove (and settle the byte totals of what they removed)
// keep working on a full store and free its memory. The put-back and the undo restore what
// was there and run whatever the memory (flag allow-oom): refusing them would lose messages.
//
// Byte totals. msgsz:{TAG}<lookup key> (keys::mailboxBytes) holds the sum of the lengths of
// the members of msg:<lookup key>; every script that adds or removes members keeps it, and
// removes it when the mailbox empties, so an empty mailbox never carries a total. A
// mailbox without one but with members (stored before the totals existed) is summed once by
// the next store; until then removals leave it missing.

#include <string>
#include <string_view>

namespace vevuzezu::server::scripts {

// Lua helpers shared by the scripts that remove members: settle(box, total, gone) keeps the
// total of `box` once `gone` octets left it; dropExpired(box, total, cutoff) removes the
// members scored below `cutoff` ('' : none) and returns how many. Reads the expired members
// once to count their octets: O(expired).
inline constexpr std::string_view kMailboxHelpers = R"lua(
local function settle(box, total, gone)
  if redis.call('ZCARD', box) == 0 then
    redis.call('DEL', total)
  elseif gone > 0 and redis.call('EXISTS', total) == 1 then
    redis.call('DECRBY', total, gone)
  end
end
local function dropExpired(box, total, cutoff)
  if cutoff == '' then return 0 end
  local below = '(' .. cutoff
  local n = redis.call('ZCOUNT', box, '-inf', below)
  if n == 0 then return 0 end
  local gone = 0
  for _, member in ipairs(redis.call('ZRANGEBYSCORE', box, '-inf', below)) do
    gone = gone + #member
  end
  redis.call('ZREMRANGEBYSCORE', box, '-inf', below)
  settle(box, total, gone)
  return n
end
)lua";

// Stores the messages of one request, checking every mailbox's bounds first: all of them
// or none. Each message with a delivery uuid also gets its receipt request.
//   KEYS[2i-1] msg:<lookup key i>, KEYS[2i] its byte total, for the M mailboxes i = 1..M;
//   then KEYS[2M+j] dvyrq:<delivery uuid j>
//   ARGV[1] M  ARGV[2] score  ARGV[3] most messages of a mailbox  ARGV[4] most octets
//   ARGV[5] messages scored below this are dropped first ('': none are)
//   ARGV[6] the requester  ARGV[7] seconds a receipt request lives
//   ARGV[7+i] msgch:<lookup key i> to announce on, or '' (in a cluster the caller announces
//             with SPUBLISH on the channel's own slot, which a script cannot reach)
//   then three per message: its mailbox i, its receipt request j (0: none), its bytes
// Returns {0, i} when mailbox i would pass a bound (nothing of the request written), else
// {1, one state per message}: '' a new member, its previous score when it was stored
// already (the store only moves it), '=' a repeat of an earlier message of the call. An
// error reply when a key holds another kind of value, or when the store is out of memory
// (the first write is a ZADD), nothing of the request written then.
inline const std::string kStoreMessages = std::string(kMailboxHelpers) + R"lua(
local m = tonumber(ARGV[1])
local score, most, room, cutoff = ARGV[2], tonumber(ARGV[3]), tonumber(ARGV[4]), ARGV[5]
for k = 1, #KEYS do
  local want = 'set'
  if k <= 2 * m then want = (k % 2 == 1) and 'zset' or 'string' end
  local kind = redis.call('TYPE', KEYS[k]).ok
  if kind ~= 'none' and kind ~= want then
    return redis.error_reply('WRONGTYPE ' .. KEYS[k] .. ' holds no ' .. want)
  end
end
local count, bytes, seen = {}, {}, {}
for i = 1, m do
  local box, total = KEYS[2 * i - 1], KEYS[2 * i]
  dropExpired(box, total, cutoff)
  count[i] = redis.call('ZCARD', box)
  local known = redis.call('GET', total)
  if count[i] == 0 then
    bytes[i] = 0
  elseif known then
    bytes[i] = tonumber(known)
  else
    local sum = 0
    for from = 0, count[i] - 1, 1000 do
      for _, member in ipairs(redis.call('ZRANGE', box, from, from + 999)) do
        sum = sum + #member
      end
    end
    bytes[i] = sum
  end
  seen[i] = {}
end
local first, states = 8 + m, {1}
for t = first, #ARGV, 3 do
  local i, member = tonumber(ARGV[t]), ARGV[t + 2]
  local state = '='
  if not seen[i][member] then
    seen[i][member] = true
    state = redis.call('ZSCORE', KEYS[2 * i - 1], member)
    if not state then
      state = ''
      count[i] = count[i] + 1
      bytes[i] = bytes[i] + #member
    end
  end
  states[#states + 1] = state
end
for i = 1, m do
  if count[i] > most or bytes[i] > room then return {0, i} end
end
for t = first, #ARGV, 3 do
  redis.call('ZADD', KEYS[2 * tonumber(ARGV[t]) - 1], score, ARGV[t + 2])
end
for i = 1, m do redis.call('SET', KEYS[2 * i], bytes[i]) end
for t = first, #ARGV, 3 do
  local j = tonumber(ARGV[t + 1])
  if j > 0 then
    redis.call('SADD', KEYS[2 * m + j], ARGV[6])
    redis.call('EXPIRE', KEYS[2 * m + j], ARGV[7])
  end
end
for i = 1, m do
  if ARGV[7 + i] ~= '' then redis.call('PUBLISH', ARGV[7 + i], '!') end
end
return states
)lua";

// Takes back what kStoreMessages wrote to one mailbox (a cluster's request refused by a
// later mailbox): a member that was new is removed, unless a pull took it meanwhile; one
// that was stored already gets its previous score again, if still there.
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total
//   ARGV: two per message: its bytes, its state as kStoreMessages returned it ('=' skipped)
inline const std::string kUndoStore = "#!lua flags=allow-oom\n" + std::string(kMailboxHelpers) +
                                      R"lua(
local gone = 0
for t = 1, #ARGV, 2 do
  local member, state = ARGV[t], ARGV[t + 1]
  if state == '' then
    if redis.call('ZREM', KEYS[1], member) == 1 then gone = gone + #member end
  elseif state ~= '=' then
    redis.call('ZADD', KEYS[1], 'XX', state, member)
  end
end
settle(KEYS[1], KEYS[2], gone)
return 1
)lua";

// A receipt request on its own (a cluster, where it lives in another slot than its
// message), with its time to live.
//   KEYS[1] dvyrq:<delivery uuid>  ARGV[1] the requester  ARGV[2] seconds it lives
inline constexpr std::string_view kRequestReceipt = R"lua(
redis.call('SADD', KEYS[1], ARGV[1])
redis.call('EXPIRE', KEYS[1], ARGV[2])
return 1
)lua";

// Reads, without removing them, the oldest messages of one lookup key that fit a portion.
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total
//   ARGV[1] most messages (at least 1)  ARGV[2] most octets
//   ARGV[3] '1': the first message is taken whatever its size
//   ARGV[4] messages scored below this are dropped first ('': none are)
// Returns member, score, member, score... lowest score first. Reads one member at a time,
// so the store never copies more than the portion.
inline const std::string kReadPortion = std::string(kMailboxHelpers) + R"lua(
dropExpired(KEYS[1], KEYS[2], ARGV[4])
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
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total  ARGV: the members
// Returns one integer (1 removed, 0 absent) per member, in order.
inline const std::string kRemoveMembers = std::string(kMailboxHelpers) + R"lua(
local out, gone = {}, 0
for i = 1, #ARGV do
  out[i] = redis.call('ZREM', KEYS[1], ARGV[i])
  if out[i] == 1 then gone = gone + #ARGV[i] end
end
settle(KEYS[1], KEYS[2], gone)
return out
)lua";

// Puts one taken message back with its score, counting its octets again when it was
// gone. Runs on a full store too: the message was there before.
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total  ARGV[1] score  ARGV[2] the member
// Returns 1 when the member was put back, 0 when it was there already.
inline constexpr std::string_view kPutBack = R"lua(#!lua flags=allow-oom
local had = redis.call('ZCARD', KEYS[1])
local added = redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])
if added == 1 then
  if had == 0 then
    redis.call('SET', KEYS[2], #ARGV[2])
  elseif redis.call('EXISTS', KEYS[2]) == 1 then
    redis.call('INCRBY', KEYS[2], #ARGV[2])
  end
end
return added
)lua";

// The sweep's step on one mailbox: drops the messages scored below ARGV[1].
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total
// Returns how many were dropped; 0 for a key of another kind.
inline const std::string kDropExpired = std::string(kMailboxHelpers) + R"lua(
if redis.call('TYPE', KEYS[1]).ok ~= 'zset' then return 0 end
return dropExpired(KEYS[1], KEYS[2], ARGV[1])
)lua";

// Records one receipt and keeps the requester's receipts to the retention: drops those
// scored below ARGV[3] and lets the key expire ARGV[4] seconds after its newest receipt, so
// the receipts of a requester who gets no more go too. Runs on a full store: it is part of
// a pull, which must keep working there, and the message it delivers freed more.
//   KEYS[1] dvy:<requester>  ARGV[1] score (now)  ARGV[2] the delivery uuid
inline constexpr std::string_view kWriteReceipt = R"lua(#!lua flags=allow-oom
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[3])
redis.call('EXPIRE', KEYS[1], ARGV[4])
return 1
)lua";

}  // namespace vevuzezu::server::scripts
