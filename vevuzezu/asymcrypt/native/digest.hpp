#pragma once
// Incremental hashing by OpenPGP hash algorithm number, on OpenSSL's EVP digests. The
// digest objects are fetched once per process; a Digest costs one context allocation.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "vevuzezu/asymcrypt/openpgp_constants.hpp"

namespace vevuzezu::pgp {

inline constexpr size_t kMaxDigestSize = 64;
using DigestBytes = std::array<uint8_t, kMaxDigestSize>;

class Digest {
 public:
  // A fresh hash of the given algorithm; nullopt for an algorithm not offered here.
  static std::optional<Digest> create(uint8_t algorithm);

  void update(std::string_view data);
  void update(const uint8_t* data, size_t size);
  // Ends the hash: writes size() octets to `out`; false when the digest could not be
  // finished. The object may not be used afterwards.
  bool finish(DigestBytes& out);
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  size_t size_ = 0;
};

}  // namespace vevuzezu::pgp
