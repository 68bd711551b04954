#include "vevuzezu/asymcrypt/keycache.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <list>
#include <unordered_map>

#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/publickeyring.hpp"

namespace vevuzezu {
namespace {

using Digest = std::array<unsigned char, 32>;

struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

Digest digestOf(std::string_view octets) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  Digest d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(octets.data()),
                     octets.size(), nullptr, 0);
  return d;
}

// A least-recently-used map from key digest to ring.
class RingCache {
 public:
  explicit RingCache(size_t capacity) : capacity_(capacity) {}

  void clear() {
    index_.clear();
    order_.clear();
  }

  template <typename Build>
  Result<KeyRing*> get(std::string_view octets, Build build) {
    const Digest d = digestOf(octets);
    if (auto it = index_.find(d); it != index_.end()) {
      if (unixNow() < it->second->ring.staleAt()) {
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->ring;
      }
      order_.erase(it->second);
      index_.erase(it);
    }
    auto ring = build(octets);
    if (!ring) return std::move(ring).error();
    if (order_.size() >= capacity_) {
      index_.erase(order_.back().digest);
      order_.pop_back();
    }
    order_.push_front(Entry{d, std::move(*ring)});
    index_[d] = order_.begin();
    return &order_.front().ring;
  }

 private:
  struct Entry {
    Digest digest;
    KeyRing ring;
  };
  size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash> index_;
};

RingCache& publicCache() {
  thread_local RingCache cache(kPublicRingCacheSize);
  return cache;
}

RingCache& privateCache() {
  thread_local RingCache cache(kPrivateRingCacheSize);
  return cache;
}

}  // namespace

Result<KeyRing*> cachedPublicKeyRing(std::string_view octets) {
  return publicCache().get(octets, createPublicKeyRing);
}

Result<KeyRing*> cachedPrivateKeyRing(std::string_view octets) {
  return privateCache().get(octets, createPrivateKeyRing);
}

void dropCachedKeyRings() {
  publicCache().clear();
  privateCache().clear();
}

Result<std::string> primaryFingerprintOfKeyText(std::string_view keyText) {
  auto octets = decodeKeyText(keyText);
  if (!octets) return std::move(octets).error();
  auto ring = cachedPublicKeyRing(*octets);
  if (!ring) return std::move(ring).error();
  return (*ring)->fingerprint();
}

}  // namespace vevuzezu
