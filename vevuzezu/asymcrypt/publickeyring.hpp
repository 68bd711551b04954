#pragma once
// Rings built from key octets for one operation: the peer's public key, or our own
// secret key unlocked for decrypting and signing.

#include <string_view>

#include "vevuzezu/asymcrypt/keyring.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

// A ring holding the public part of the one key in `octets` (a public or a secret key;
// a passphrase-protected secret key is accepted too). Errors are tagged "openpgp: ".
Result<KeyRing> createPublicKeyRing(std::string_view octets);

// A ring holding the one secret key in `octets`, unlocked with the empty passphrase.
// Fails with the tagged "unable to parse private key" or "unable to unlock key" (a
// public key, or a key protected by a non-empty passphrase), without a cause.
Result<KeyRing> createPrivateKeyRing(std::string_view octets);

// "openpgp: " followed by `text`.
std::string openPgpText(std::string_view text);

}  // namespace vevuzezu
