#pragma once
// The invitation password at rest: an Argon2id hash (libsodium's crypto_pwhash_str, with
// its salt and parameters in the one "$argon2id$..." text), never the password itself.
//
// Cost: each hash and each check takes the interactive limits of libsodium: 64 MiB of
// memory and two passes, 100-200 ms of one core, spent on the calling thread. The server
// calls these only through PasswordHasher (password_hasher.hpp), whose threads are not
// the serving threads and whose bound caps the memory. The invitation code bounds how
// often a check can run (three wrong passwords per invitation).

#include <cstdint>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

// The protected form of `password`, salted afresh on every call.
Result<std::string> protectPassword(std::string_view password);

// True when `password` is the one `protectedForm` was made from. A protected form that
// is not a valid hash text matches nothing.
bool checkPassword(std::string_view protectedForm, std::string_view password);

// How many times checkPassword has compared a password in this process; an operator's
// figure, and what the tests use to see that wrong passwords are bounded.
std::uint64_t passwordComparisons() noexcept;

}  // namespace vevuzezu::server
