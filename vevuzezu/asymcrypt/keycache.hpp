#pragma once
// Parsed keys kept between calls. Reading a key (and librnp's check of its
// self-signatures) costs about three times the cryptography of a whole request, and
// every request carries the server's secret key and a client's public key, so each
// thread keeps the rings it built, keyed by a SHA-256 digest of the key octets (the octets
// themselves, secret ones included, are not kept).
//
// The caches are per thread because an RNP ffi must not be used by two threads at once;
// each is bounded and drops the least recently used ring. A ring is read again once the
// clock passes a time at which its validity may have changed (KeyRing::staleAt), so
// expiry is judged as if the key were parsed on every call. Ring checks that depend on a
// reference time (signature verification) are made at every use.

#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/keyring.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

// Rings cached per thread: public keys (peers) and secret keys (our own). A ring costs
// about 35 KiB and no file descriptor; keys of our own profile seldom need one, since the
// native path keeps its own, much smaller judged keys (native/envelope.hpp), so these
// caches serve the other kinds of key.
inline constexpr size_t kPublicRingCacheSize = 64;
inline constexpr size_t kPrivateRingCacheSize = 8;

// The ring of createPublicKeyRing(octets), from this thread's cache when present. The
// pointer stays valid until the next call of the same function on this thread.
Result<KeyRing*> cachedPublicKeyRing(std::string_view octets);

// The ring of createPrivateKeyRing(octets), likewise.
Result<KeyRing*> cachedPrivateKeyRing(std::string_view octets);

// Drops every ring cached by this thread (the next calls parse their keys again).
void dropCachedKeyRings();

// The primary fingerprint (hex) of the key in a key text, through the public cache.
Result<std::string> primaryFingerprintOfKeyText(std::string_view keyText);

}  // namespace vevuzezu
