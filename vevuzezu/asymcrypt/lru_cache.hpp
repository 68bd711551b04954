#pragma once
// A small least-recently-used map from the digest of some octets to a value built
// from them, with a time after which an entry is built again. Not thread-safe: the key
// caches keep one per thread. The octets themselves are not kept (they may be secret).

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <string_view>
#include <unordered_map>

#include "vevuzezu/asymcrypt/native/digest.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

using OctetsDigest = std::array<unsigned char, 32>;

// SHA-256 on OpenSSL (pgp::Digest), which runs on the processor's SHA instructions where
// there are any: half the time of libsodium's BLAKE2b over a key's octets, and a request
// looks up four keys. BLAKE2b remains for the case of OpenSSL failing, so that a digest is
// never made up (two keys must never share an entry).
inline OctetsDigest digestOf(std::string_view octets) {
  OctetsDigest d{};
  if (auto sha256 = pgp::Digest::create(pgp::kHashSha256)) {
    sha256->update(octets);
    pgp::DigestBytes full;
    if (sha256->finish(full)) {
      std::copy_n(full.begin(), d.size(), d.begin());
      return d;
    }
  }
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(octets.data()),
                     octets.size(), nullptr, 0);
  return d;
}

template <typename T>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  void clear() {
    index_.clear();
    order_.clear();
  }

  // The value for `octets`: the cached one while `now` is before its stale time, else
  // `build(octets)`, which returns Result<T>; `staleAt(value)` tells until when a new
  // value may be used. The pointer stays valid until the next call.
  template <typename Build, typename StaleAt>
  Result<T*> get(std::string_view octets, uint64_t now, Build build, StaleAt staleAt) {
    const OctetsDigest d = digestOf(octets);
    if (auto it = index_.find(d); it != index_.end()) {
      if (now < it->second->staleAt) {
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->value;
      }
      order_.erase(it->second);
      index_.erase(it);
    }
    auto value = build(octets);
    if (!value) return std::move(value).error();
    if (order_.size() >= capacity_) {
      index_.erase(order_.back().digest);
      order_.pop_back();
    }
    const uint64_t stale = staleAt(*value);
    order_.push_front(Entry{d, std::move(*value), stale});
    index_[d] = order_.begin();
    return &order_.front().value;
  }

 private:
  struct DigestHash {
    size_t operator()(const OctetsDigest& d) const noexcept {
      size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  struct Entry {
    OctetsDigest digest;
    T value;
    uint64_t staleAt;
  };
  size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<OctetsDigest, typename std::list<Entry>::iterator, DigestHash> index_;
};

}  // namespace vevuzezu
