/*
 * Looks up parsed key rings by their key octets in two thread-local caches, one for public and one
 * for private keys. Each lookup hands the cache the current time, the function that parses a key
 * and the one that tells when a ring goes stale.
 */
#include "vevuzezu/asymcrypt/keycache.hpp"

#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/lru_cache.hpp"
#include "vevuzezu/asymcrypt/native/envelope.hpp"
#include "vevuzezu/asymcrypt/publickeyring.hpp"

namespace vevuzezu {
namespace {

using RingCache = LruCache<KeyRing>;

RingCache& publicCache() {
  thread_local RingCache cache(kPublicRingCacheSize);
  return cache;
}

RingCache& privateCache() {
  thread_local RingCache cache(kPrivateRingCacheSize);
  return cache;
}

uint64_t ringStaleAt(const KeyRing& ring) { return ring.staleAt(); }

}  // namespace

Result<KeyRing*> cachedPublicKeyRing(std::string_view octets) {
  return publicCache().get(octets, unixNow(), createPublicKeyRing, ringStaleAt);
}

Result<KeyRing*> cachedPrivateKeyRing(std::string_view octets) {
  return privateCache().get(octets, unixNow(), createPrivateKeyRing, ringStaleAt);
}

void dropCachedKeyRings() {
  publicCache().clear();
  privateCache().clear();
  // The native path keeps keys of its own, which clearing the two ring caches would leave in
  // place.
  pgp::dropNativeKeys();
}

Result<std::string> primaryFingerprintOfKeyText(std::string_view keyText) {
  auto octets = decodeKeyText(keyText);
  if (!octets) return std::move(octets).error();
  auto ring = cachedPublicKeyRing(*octets);
  if (!ring) return std::move(ring).error();
  // Returned as a copy, because the ring may be gone after the next public lookup.
  return (*ring)->fingerprint();
}

}  // namespace vevuzezu
