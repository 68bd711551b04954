#include "vevuzezu/server/invitation/invitation_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/invitation/invitation_keys.hpp"
#include "vevuzezu/server/store/command_args.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static_assert(kAlphabet.size() == 62);

constexpr std::string_view kCreateIdFailed = "failed to create invitation ID";
constexpr std::string_view kCheckAttemptsFailed = "failed to check attempts";

Status checkShortIdLength(std::int64_t length) {
  if (length < 1 || length > kMaxShortIdLength) {
    return Error("invalid shortcode length: " + std::to_string(length) + " (must be 1-" +
                 std::to_string(kMaxShortIdLength) + ")");
  }
  return {};
}

Result<std::string> drawShortId(std::int64_t length) {
  // randombytes_uniform cannot fail once libsodium is initialised; it rejects the draws
  // that would bias the 62 values.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    return Error::wrap("random generation failed", Error("libsodium could not be initialised"));
  }
  std::string code(static_cast<std::size_t>(length), '\0');
  for (auto& c : code) c = kAlphabet[randombytes_uniform(kAlphabet.size())];
  return code;
}

// The names of an invitation's keys on this store.
keys::KeyStyle styleOf(const StoreClient& client) {
  return client.cluster() ? keys::KeyStyle::clusterTagged : keys::KeyStyle::plain;
}

// MSETNX with an expiry, which MSETNX has not: writes the payload (KEYS[1], ARGV[1]) and
// the password (KEYS[2], ARGV[2]), both living ARGV[3] seconds, only when neither key
// exists. Returns 1 when written, 0 when the code is taken. The keys share a slot in a
// cluster (their hash tag is the code).
constexpr std::string_view kClaimProtected = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 or redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3])
redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3])
return 1
)lua";

// Counts one attempt on zqfa:<code> (KEYS[1]) and gives the count the time its invitation
// has left (zqiv:<code>, KEYS[2]), less a millisecond, so it never outlives the invitation
// (the store's clock may step a millisecond between the two commands); with no invitation,
// ARGV[1] milliseconds (the caller removes it at once anyway). Returns the count.
constexpr std::string_view kCountAttempt = R"lua(
local n = redis.call('INCR', KEYS[1])
local left = redis.call('PTTL', KEYS[2])
if left > 0 then
  redis.call('PEXPIRE', KEYS[1], math.max(left - 1, 1))
elseif left == -2 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
end
return n
)lua";

// The claim of `code`: true when it was free and now holds the claim's values, both
// expiring claim.lifetime seconds from now.
asio::awaitable<Result<bool>> claimShortId(StoreClient& client, const std::string& code,
                                           InvitationClaim claim) {
  const std::string lifetime = std::to_string(std::max<std::int64_t>(claim.lifetime, 1));
  if (claim.protectedPassword.empty()) {
    auto r =
        co_await client.command(commandArgs("SET", keys::invitationPayload(code, styleOf(client)),
                                            claim.payload, "NX", "EX", lifetime));
    if (!r) co_return std::move(r).error();
    co_return !r->isNil();  // nil: the key exists, the code is taken
  }
  // Payload and password in one step: a protected invitation is never readable without
  // its password. A leftover password key of a destroyed invitation also makes the code
  // count as taken, so it cannot protect a newcomer with someone else's password.
  auto r = co_await client.command(commandArgs("EVAL", kClaimProtected, "2",
                                               keys::invitationPayload(code, styleOf(client)),
                                               keys::invitationPassword(code, styleOf(client)),
                                               claim.payload, claim.protectedPassword, lifetime));
  if (!r) co_return std::move(r).error();
  auto set = r->asInteger();
  if (!set) co_return std::move(set).error();
  co_return *set == 1;
}

// The failed attempts recorded for `id`; 0 when none.
asio::awaitable<Result<std::int64_t>> failedAttempts(StoreClient& client, std::string_view id) {
  auto r = co_await client.command(
      commandArgs("GET", keys::invitationFailedAttempts(id, styleOf(client))));
  if (!r) co_return Error::wrap(kCheckAttemptsFailed, std::move(r).error());
  if (r->isNil()) co_return std::int64_t{0};
  auto n = r->asInteger();
  if (!n) co_return Error::wrap(kCheckAttemptsFailed, std::move(n).error());
  co_return *n;
}

// Checks `password` against the one stored for `id`. The attempt is counted before the
// comparison (INCR), and the count returned by the store decides whether this request may
// compare at all: the first three attempts may, later ones find the invitation locked.
// The stored hash is read after the attempt is counted, so a request that raced with the
// destruction of the invitation never compares against its password. The place on the
// hashing pool is taken before the attempt is counted: a request turned away for a full
// pool must not spend one of the invitee's three attempts.
asio::awaitable<Status> takeAttempt(StoreClient& client, PasswordHasher& hasher,
                                    std::string_view id, std::string_view password) {
  auto place = hasher.reserve();
  if (!place) co_return PasswordHasher::busyError();
  auto counted = co_await client.command(
      commandArgs("EVAL", kCountAttempt, "2", keys::invitationFailedAttempts(id, styleOf(client)),
                  keys::invitationPayload(id, styleOf(client)), "60000"));
  if (!counted) co_return Error::wrap(kCheckAttemptsFailed, std::move(counted).error());
  auto attempt = counted->asInteger();
  if (!attempt) co_return Error::wrap(kCheckAttemptsFailed, std::move(attempt).error());
  if (*attempt > kMaxFailedAttempts) {
    co_await deleteInvitation(client, id);
    co_return Error(ErrorCode::gone, std::string(kInvitationLocked));
  }

  auto stored =
      co_await client.command(commandArgs("GET", keys::invitationPassword(id, styleOf(client))));
  if (!stored) co_return std::move(stored).error();
  if (stored->isNil()) {
    // Destroyed since we looked: our INCR made a counter that belongs to nothing.
    (void)co_await client.command(
        commandArgs("DEL", keys::invitationFailedAttempts(id, styleOf(client))));
    co_return Error(ErrorCode::gone, std::string(kInvitationNotFound));
  }
  auto hash = stored->asString();
  if (!hash) co_return std::move(hash).error();

  auto matched = co_await hasher.check(std::move(*place), std::move(*hash), std::string(password));
  if (!matched) co_return std::move(matched).error();
  if (*matched) co_return Status{};  // the count is reset by the caller
  if (*attempt >= kMaxFailedAttempts) {
    co_await deleteInvitation(client, id);
    co_return Error(ErrorCode::gone, std::string(kAuthFailedDestroyed));
  }
  co_return Error(ErrorCode::denied, std::string(kAuthFailed));
}

}  // namespace

asio::awaitable<Result<std::string>> createShortId(StoreClient& client, std::int64_t length,
                                                   InvitationClaim claim) {
  if (auto st = checkShortIdLength(length); !st) co_return std::move(st).error();
  for (int draw = 0; draw < kMaxShortIdDraws; ++draw) {
    auto code = drawShortId(length);
    if (!code) co_return std::move(code).error();
    auto claimed = co_await claimShortId(client, *code, claim);
    if (!claimed) co_return std::move(claimed).error();
    if (*claimed) co_return std::move(*code);
  }
  co_return Error("no free shortcode of length " + std::to_string(length) + " after " +
                  std::to_string(kMaxShortIdDraws) + " draws");
}

asio::awaitable<Result<StoredInvitation>> StoreInvitation(
    StoreClient& client, PasswordHasher& hasher, std::string_view invitation, std::int32_t timeout,
    std::string_view password, std::int64_t serverTimeout, std::int64_t urlLen,
    std::int64_t retention) {
  // A length that cannot succeed is refused before the costly hashing.
  if (auto st = checkShortIdLength(urlLen); !st) {
    co_return Error::wrap(kCreateIdFailed, std::move(st).error());
  }
  std::string protectedPassword;
  if (!password.empty()) {
    auto hashed = co_await hasher.protect(std::string(password));
    if (!hashed) co_return std::move(hashed).error();
    protectedPassword = std::move(*hashed);
  }
  auto code = co_await createShortId(client, urlLen, {invitation, protectedPassword, retention});
  if (!code) co_return Error::wrap(kCreateIdFailed, std::move(code).error());
  co_return StoredInvitation{
      std::move(*code), expiryAfter(nowUnixMillis(), effectiveTimeout(serverTimeout, timeout))};
}

asio::awaitable<Result<std::string>> GetInvitation(StoreClient& client, PasswordHasher& hasher,
                                                   std::string_view id, std::string_view password) {
  if (!keys::codeFitsKeys(id, styleOf(client))) {
    co_return Error(ErrorCode::gone, std::string(kInvitationNotFound));
  }
  auto attempts = co_await failedAttempts(client, id);
  if (!attempts) co_return std::move(attempts).error();
  if (*attempts >= kMaxFailedAttempts) {
    co_await deleteInvitation(client, id);
    co_return Error(ErrorCode::gone, std::string(kInvitationLocked));
  }

  auto hasPassword =
      co_await client.command(commandArgs("EXISTS", keys::invitationPassword(id, styleOf(client))));
  if (!hasPassword) co_return std::move(hasPassword).error();
  if (hasPassword->integer() > 0) {
    if (auto st = co_await takeAttempt(client, hasher, id, password); !st)
      co_return std::move(st).error();
  }

  auto payload =
      co_await client.command(commandArgs("GET", keys::invitationPayload(id, styleOf(client))));
  if (!payload) co_return std::move(payload).error();
  if (payload->isNil()) co_return Error(ErrorCode::gone, std::string(kInvitationNotFound));
  auto bytes = payload->asString();
  if (!bytes) co_return std::move(bytes).error();
  // The count starts again from zero; the invitation stays for later fetches.
  (void)co_await client.command(
      commandArgs("DEL", keys::invitationFailedAttempts(id, styleOf(client))));
  co_return std::move(*bytes);
}

asio::awaitable<void> deleteInvitation(StoreClient& client, std::string_view id) {
  if (!keys::codeFitsKeys(id, styleOf(client))) co_return;  // nothing can be there
  // One DEL removes the four keys at once: no request sees the code free while the old
  // password or count is still there for a newcomer to inherit. zqan: is formed with the
  // short code here, not with a lookup key.
  (void)co_await client.command(commandArgs("DEL", keys::invitationPayload(id, styleOf(client)),
                                            keys::invitationPassword(id, styleOf(client)),
                                            keys::invitationFailedAttempts(id, styleOf(client)),
                                            keys::invitationAnswer(id, styleOf(client))));
}

asio::awaitable<Result<UnixMillis>> storeAnswerToInvitation(StoreClient& client,
                                                            std::string_view id,
                                                            std::int32_t timeout,
                                                            std::string_view invitation,
                                                            std::int64_t serverTimeout) {
  const std::int64_t effective = answerLifetime(serverTimeout, timeout);
  auto args = commandArgs("SET", keys::invitationAnswer(id, styleOf(client)), invitation);
  for (auto& a : ttlArgs(effective)) args.push_back(std::move(a));
  auto r = co_await client.command(std::move(args));
  if (!r) co_return Error::wrap("failed to store invitation answer", std::move(r).error());
  co_return expiryAfter(nowUnixMillis(), effective);
}

}  // namespace vevuzezu::server
