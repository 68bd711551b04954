#pragma once
// The three-step invitation exchange on the store.
//
// Keys: zqiv:<code> the step-1 payload, zqpw:<code> the protected password when one was
// given, zqfa:<code> the failed password attempts, zqan:<lookup key> the answer. The first
// two expire together, the invitation's retention after step 1 (whatever expiry the
// inviter was told); zqfa:<code> expires with them; the answer lives for answerLifetime(),
// never for good.
//
// Two sequences hold under concurrency without any lock:
// - A code is claimed with one write that succeeds only while the code is free (SET NX
//   EX, or a script that writes the payload and the password only when neither key
//   exists), so no two invitations ever share a code, and a protected invitation never
//   exists for a moment without its password.
// - A password check first takes an attempt with one INCR of zqfa:<code> (in a script that
//   also gives the count the invitation's remaining time to live); the value the
//   store returns decides, so at most three wrong passwords are ever compared with the
//   password of one invitation, however many requests race.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/invitation/invitation_time.hpp"
#include "vevuzezu/server/invitation/password_hasher.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

// Error texts of the invitation outcomes. Callers tell them apart by code: a wrong
// password that leaves the invitation in place is ErrorCode::denied; an invitation that
// is unknown, locked or destroyed is ErrorCode::gone.
inline constexpr std::string_view kAuthFailed = "auth failed";
inline constexpr std::string_view kAuthFailedDestroyed =
    "auth failed - invitation destroyed after 3 attempts";
inline constexpr std::string_view kInvitationLocked =
    "invitation locked due to too many failed attempts";
inline constexpr std::string_view kInvitationNotFound = "invitation not found";

inline constexpr std::int64_t kMaxShortIdLength = 64;
// Wrong passwords an invitation survives: the third destroys it.
inline constexpr std::int64_t kMaxFailedAttempts = 3;
// Candidates createShortId draws before giving up. With 62^length codes this only runs
// out when nearly every code of the length is taken (length 1: 62 codes).
inline constexpr int kMaxShortIdDraws = 100;

struct StoredInvitation {
  std::string shortCode;
  UnixMillis expiry;
};

// What a new invitation writes when it claims its code.
struct InvitationClaim {
  std::string_view payload;
  std::string_view protectedPassword;  // empty: no password
  std::int64_t lifetime;               // seconds the keys live (at least 1)
};

// Step 1. Hashes the password (when not empty) on `hasher`'s threads, claims a fresh code
// of `urlLen` characters with the payload (and password) in one write, and returns the
// code and now plus the effective time-out. The keys expire `retention` seconds from now
// (at least 1), whatever the time-out. Fails with
// "failed to create invitation ID: %w" when no code could be had, or with the hashing
// error (ErrorCode::busy when the hashing pool is full); nothing is written then.
boost::asio::awaitable<Result<StoredInvitation>> StoreInvitation(
    StoreClient& client, PasswordHasher& hasher, std::string_view invitation, std::int32_t timeout,
    std::string_view password, std::int64_t serverTimeout, std::int64_t urlLen,
    std::int64_t retention);

// Draws codes of `length` characters, each uniform over the 62-character alphabet, and
// claims the first free one with `claim`. Fails with "invalid shortcode length: %d (must be
// 1-64)", "random generation failed: %w", the store's error (never taken for a free code),
// or when kMaxShortIdDraws candidates were all taken.
boost::asio::awaitable<Result<std::string>> createShortId(StoreClient& client, std::int64_t length,
                                                          InvitationClaim claim);

// Step 2. The payload of invitation `id` when `password` opens it (any password opens one
// stored without). Errors: kAuthFailed, kAuthFailedDestroyed, kInvitationLocked,
// "failed to check attempts: %w", kInvitationNotFound, a store error, or ErrorCode::busy
// when a password must be checked and `hasher` is full: then no attempt is counted. The
// third wrong password, and any request finding three or more, destroys the invitation. A
// success resets the failed attempts and leaves the invitation in place.
boost::asio::awaitable<Result<std::string>> GetInvitation(StoreClient& client,
                                                          PasswordHasher& hasher,
                                                          std::string_view id,
                                                          std::string_view password);

// Removes every key formed with the short code `id`, in one command. The store's reply is
// not needed: a failed removal leaves keys that the next attempt removes again.
boost::asio::awaitable<void> deleteInvitation(StoreClient& client, std::string_view id);

// Step 3. Stores the serialized answer `invitation` under zqan:<id>, `id` being the
// inviter's lookup key, with answerLifetime() as its time to live (the effective
// time-out, or the cap when that is not above zero), replacing an earlier answer. Returns
// now plus that lifetime, or "failed to store invitation answer: %w".
boost::asio::awaitable<Result<UnixMillis>> storeAnswerToInvitation(StoreClient& client,
                                                                   std::string_view id,
                                                                   std::int32_t timeout,
                                                                   std::string_view invitation,
                                                                   std::int64_t serverTimeout);

}  // namespace vevuzezu::server
