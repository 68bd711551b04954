#pragma once
// The router's Lua scripts. A script runs in the store as one atomic step, which a
// MULTI/EXEC transaction cannot replace where a write must be refused before anything is
// written: the store does not roll a transaction back when one of its commands fails at
// run time (a key of the wrong kind), so the earlier commands would stay done. A script
// checks first, then writes. Scripts go by digest where the store knows them
// (store_script.hpp).
//
// Round trips. On one server a script also takes the steps that would otherwise each cost
// a round trip of their own: the statistics counter of its request, the invitation answer
// read of an empty lookup key, every receipt of a settled pull. A script may then touch
// keys it finds while it runs (dvy:<requester>), which only one server allows; in a
// cluster those steps stay commands of their own, sent to their own slots.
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

#include <cstddef>
#include <string>
#include <string_view>

#include "vevuzezu/server/router/store_script.hpp"

namespace vevuzezu::server::scripts {

// Lua helpers shared by the scripts that remove members: settle(box, total, gone) keeps the
// total of `box` once `gone` octets left it; dropExpired(box, total, cutoff) removes the
// members scored below `cutoff` ('' : none) and returns how many. Reads the expired members
// once to count their octets: O(expired).
inline constexpr std::string_view kMailboxHelpers = R"lua(
local function octets(member)
  if string.byte(member, 1) == 0 and #member >= 30 then return #member - 30 end
  return #member
end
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
    gone = gone + octets(member)
  end
  redis.call('ZREMRANGEBYSCORE', box, '-inf', below)
  settle(box, total, gone)
  return n
end
)lua";

// Stores the messages of one request, checking every mailbox's bounds first: all of them
// or none. Each message with a delivery uuid also gets its receipt request.
//   KEYS[2i-1] msg:<lookup key i>, KEYS[2i] its byte total, for the M mailboxes i = 1..M;
//   then KEYS[2M+j] dvyrq:<delivery uuid j>; then, when ARGV[8] is '1', the request's
//   statistics counter, raised first (in a cluster the caller raises it apart)
//   ARGV[1] M  ARGV[2] score  ARGV[3] most messages of a mailbox  ARGV[4] most octets
//   ARGV[5] messages scored below this are dropped first ('': none are)
//   ARGV[6] the requester  ARGV[7] seconds a receipt request lives
//   ARGV[8] '1': the last key is the counter
//   ARGV[8+i] msgch:<lookup key i> to announce on, or '' (in a cluster the caller announces
//             with SPUBLISH on the channel's own slot, which a script cannot reach)
//   then three per message: its mailbox i, its receipt request j (0: none), its bytes
// Returns {0, i} when mailbox i would pass a bound (nothing of the request written), else
// {1, one state per message}: '' a new member, its previous score when it was stored
// already (the store only moves it), '=' a repeat of an earlier message of the call. An
// error reply when a key holds another kind of value, or when the store is out of memory
// (the first write is the counter's INCR, or a ZADD), nothing of the request written then.
inline const StoreScript kStoreMessages{std::string(kMailboxHelpers) + R"lua(
local m = tonumber(ARGV[1])
local score, most, room, cutoff = ARGV[2], tonumber(ARGV[3]), tonumber(ARGV[4]), ARGV[5]
local last = #KEYS
if ARGV[8] == '1' then
  redis.call('INCR', KEYS[last])
  last = last - 1
end
for k = 1, last do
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
        sum = sum + octets(member)
      end
    end
    bytes[i] = sum
  end
  seen[i] = {}
end
local first, states = 9 + m, {1}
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
  if ARGV[8 + i] ~= '' then redis.call('PUBLISH', ARGV[8 + i], '!') end
end
return states
)lua"};

// Takes back what kStoreMessages wrote to one mailbox (a cluster's request refused by a
// later mailbox): a member that was new is removed, unless a pull took it meanwhile; one
// that was stored already gets its previous score again, if still there.
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total
//   ARGV: two per message: its bytes, its state as kStoreMessages returned it ('=' skipped)
inline const StoreScript kUndoStore{"#!lua flags=allow-oom\n" + std::string(kMailboxHelpers) +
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
)lua"};

// A receipt request on its own (a cluster, where it lives in another slot than its
// message), with its time to live.
//   KEYS[1] dvyrq:<delivery uuid>  ARGV[1] the requester  ARGV[2] seconds it lives
inline const StoreScript kRequestReceipt{R"lua(
redis.call('SADD', KEYS[1], ARGV[1])
redis.call('EXPIRE', KEYS[1], ARGV[2])
return 1
)lua"};

// A pulled message stays in the store until the reply carrying it has reached its client;
// meanwhile it is leased: the member is replaced, under the same score, by its lease form
//   "\0L" <12-digit deadline, Unix seconds> <16-octet lease token> <the stored bytes>
// which no other pull takes before the deadline. A stored member is a serialized message
// and never begins with a zero octet (field number 0 does not exist), so the two forms
// cannot be confused. Settling removes the lease forms; releasing turns them back into
// the stored bytes; a lease whose holder vanished (the server was killed while writing)
// is turned back by the first pull that meets it after its deadline. So a message leaves
// the store only once delivered, and a crash delays it at most by the lease.

// Leases the oldest messages of one lookup key that fit a portion. Keeps working on a full
// store (a lease form is 30 octets longer than the message; a pull must go on freeing).
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total (lease forms count as their message)
//   KEYS[3] when ARGV[8] is '1': the pass's statistics counter, raised first
//   last key when ARGV[9] is '1': zqan:<lookup key>, the invitation answer, read (not
//   taken) when nothing is leased; a key of another kind counts as no answer
//   ARGV[1] most messages (at least 1)  ARGV[2] most octets
//   ARGV[3] '1': the first message is taken whatever its size
//   ARGV[4] messages scored below this are dropped first ('': none are)
//   ARGV[5] now (Unix seconds)  ARGV[6] the lease's deadline  ARGV[7] the lease token
// Returns {answer, member, score, member, score...}: the answer's bytes or nil (none, or
// not asked), then the stored bytes of what was leased, lowest score first. Reads one
// member at a time, so the store never copies more than the portion; live leases of
// other pulls are stepped over, at most ARGV[1] + 256 of them.
inline const StoreScript kLeasePortion{"#!lua flags=allow-oom\n" + std::string(kMailboxHelpers) +
                                       R"lua(
if ARGV[8] == '1' then redis.call('INCR', KEYS[3]) end
dropExpired(KEYS[1], KEYS[2], ARGV[4])
local most, room, firstAlways = tonumber(ARGV[1]), tonumber(ARGV[2]), ARGV[3] == '1'
local now = tonumber(ARGV[5])
local prefix = '\0L' .. string.format('%012d', tonumber(ARGV[6])) .. ARGV[7]
local out, used, taken, rank, skips = {false}, 0, 0, 0, 0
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
if taken == 0 and ARGV[9] == '1' and redis.call('TYPE', KEYS[#KEYS]).ok == 'string' then
  out[1] = redis.call('GET', KEYS[#KEYS])
end
return out
)lua"};

// Lua helper: endLease(box, total, remove, token, scores, from, to) ends the lease of one
// pull over one lookup key: remove removes the leased messages among the members scored
// scores[from..to] (their reply was delivered), else turns them back into the stored
// bytes. Returns how many it found.
inline constexpr std::string_view kLeaseHelpers = R"lua(
local function endLease(box, total, remove, token, scores, from, to)
  local done, gone = 0, 0
  for i = from, to do
    local members = redis.call('ZRANGEBYSCORE', box, scores[i], scores[i])
    for _, member in ipairs(members) do
      if string.byte(member, 1) == 0 and string.sub(member, 15, 30) == token then
        redis.call('ZREM', box, member)
        if remove then
          gone = gone + octets(member)
        else
          redis.call('ZADD', box, scores[i], string.sub(member, 31))
        end
        done = done + 1
      end
    end
  end
  if remove then settle(box, total, gone) end
  return done
end
)lua";

// Ends the lease of one pull over one lookup key: '1' removes the leased messages (their
// reply was delivered), '0' turns them back into the stored bytes (it was not). Runs on a
// full store: it only removes, or restores what was there.
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total
//   ARGV[1] '1' or '0'  ARGV[2] the lease token  ARGV[3...] the scores of the leased
//   messages (each distinct score once is enough)
// Returns the number of messages removed or turned back: fewer than leased when a lease
// ran out and another pull took its message.
inline const StoreScript kEndLease{"#!lua flags=allow-oom\n" + std::string(kMailboxHelpers) +
                                   std::string(kLeaseHelpers) + R"lua(
return endLease(KEYS[1], KEYS[2], ARGV[1] == '1', ARGV[2], ARGV, 3, #ARGV)
)lua"};

// Settles a delivered pull on one server in one step: the receipts of its messages first,
// then the removal of everything it leased, as kEndLease does key by key. Each receipt
// asked for takes one requester from dvyrq:<uuid> (SRANDMEMBER), records the uuid in
// dvy:<requester> scored now, keeps that key to the retention (as kWriteReceipt does),
// announces it on dvych:<uuid> (not examined), then removes the requester from the
// request. A store error half-way (a key of another kind, a command the store refuses)
// ends the script where it stands: receipts already written stay, the messages are all
// still leased, and the caller turns them back, so they come again and their receipts are
// written again, unchanged; a message never leaves the store without its receipt. Runs on
// a full store: it frees what it removes.
//   KEYS[2l-1] msg:<lookup key l>, KEYS[2l] its byte total, for the L leased keys; then
//   KEYS[2L+u] dvyrq:<delivery uuid u> for the U receipts asked for, in order
//   ARGV[1] L  ARGV[2] the lease token  ARGV[3] now  ARGV[4] receipts scored below this are
//   dropped  ARGV[5] seconds a requester's receipts are kept
//   ARGV[5+u] delivery uuid u; then for each leased key: its number of scores, the scores
// Returns the number of messages removed.
inline const StoreScript kSettle{"#!lua flags=allow-oom\n" + std::string(kMailboxHelpers) +
                                 std::string(kLeaseHelpers) + R"lua(
local l, token, now, keep = tonumber(ARGV[1]), ARGV[2], ARGV[3], ARGV[5]
local u = #KEYS - 2 * l
for j = 1, u do
  local requests, uuid = KEYS[2 * l + j], ARGV[5 + j]
  local requester = redis.call('SRANDMEMBER', requests)
  if requester then
    local receipts = 'dvy:' .. requester
    redis.call('ZADD', receipts, now, uuid)
    redis.call('ZREMRANGEBYSCORE', receipts, '-inf', '(' .. ARGV[4])
    redis.call('EXPIRE', receipts, keep)
    redis.pcall('PUBLISH', 'dvych:' .. uuid, '!')
    redis.call('SREM', requests, requester)
  end
end
local at, removed = 6 + u, 0
for k = 1, l do
  local n = tonumber(ARGV[at])
  removed = removed + endLease(KEYS[2 * k - 1], KEYS[2 * k], true, token, ARGV, at + 1, at + n)
  at = at + 1 + n
end
return removed
)lua"};

// Turns back every message that one pull leased from one lookup key, when the pull does
// not know which (the reply to its lease was lost): looks at the oldest ARGV[2] members.
//   KEYS[1] msg:<lookup key>   ARGV[1] the lease token  ARGV[2] how many members to look at
inline const StoreScript kReleaseLeaseByToken{R"lua(#!lua flags=allow-oom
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
)lua"};

// The sweep's step on one mailbox: drops the messages scored below ARGV[1].
//   KEYS[1] msg:<lookup key>  KEYS[2] its byte total
// Returns how many were dropped; 0 for a key of another kind.
inline const StoreScript kDropExpired{std::string(kMailboxHelpers) + R"lua(
if redis.call('TYPE', KEYS[1]).ok ~= 'zset' then return 0 end
return dropExpired(KEYS[1], KEYS[2], ARGV[1])
)lua"};

// Records one receipt and keeps the requester's receipts to the retention: drops those
// scored below ARGV[3] and lets the key expire ARGV[4] seconds after its newest receipt, so
// the receipts of a requester who gets no more go too. Runs on a full store: it is part of
// a pull, which must keep working there, and the message it delivers freed more.
//   KEYS[1] dvy:<requester>  ARGV[1] score (now)  ARGV[2] the delivery uuid
inline const StoreScript kWriteReceipt{R"lua(#!lua flags=allow-oom
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[3])
redis.call('EXPIRE', KEYS[1], ARGV[4])
return 1
)lua"};

// Marks a sealed request as seen, and counts it, unless it was seen before. Runs on a full
// store: the mark is a few dozen octets that expire, and refusing it would refuse every
// request, the pulls that free memory included.
//   KEYS[1] rpl:<sealing digest>  KEYS[2] the request counter (absent: not counted here,
//   as in a cluster, where it lives in another slot)  ARGV[1] seconds to remember
//   ARGV[2] the mark's value, when given: this arrival's own (see guarded), else '1'
// Returns 1 for a request not seen before, 0 for a second arrival (nothing written).
inline const StoreScript kAcceptOnce{R"lua(#!lua flags=allow-oom
if not redis.call('SET', KEYS[1], ARGV[2] or '1', 'NX', 'EX', ARGV[1]) then return 0 end
if KEYS[2] then redis.call('INCR', KEYS[2]) end
return 1
)lua"};

// The same script behind a guard, for a step sent in one round trip after kAcceptOnce (a
// pipeline runs in order): it runs only when the mark holds this arrival's own value, so a
// second arrival's steps do nothing. Its last key is the mark, its last argument the value,
// both taken off before the script proper sees KEYS and ARGV. Refused, it answers the
// status reply "GUARDED" and touches nothing.
inline std::string guarded(const StoreScript& script) {
  static constexpr std::string_view kGuard = R"lua(
local guardKey, guardValue = table.remove(KEYS), table.remove(ARGV)
if redis.call('GET', guardKey) ~= guardValue then return {ok = 'GUARDED'} end
)lua";
  const std::string& text = script.text();
  // After a flags line, which must stay the first.
  const std::size_t body = text.rfind("#!", 0) == 0 ? text.find('\n') + 1 : 0;
  return text.substr(0, body) + std::string(kGuard.substr(1)) + text.substr(body);
}
inline const StoreScript kStoreMessagesGuarded{guarded(kStoreMessages)};
inline const StoreScript kLeasePortionGuarded{guarded(kLeasePortion)};

// Every script above, for loading them at start-up.
inline const StoreScript* const kAll[] = {
    &kStoreMessages, &kUndoStore,  &kRequestReceipt,       &kLeasePortion,
    &kEndLease,      &kSettle,     &kReleaseLeaseByToken,  &kDropExpired,
    &kWriteReceipt,  &kAcceptOnce, &kStoreMessagesGuarded, &kLeasePortionGuarded};

}  // namespace vevuzezu::server::scripts
