#include "vevuzezu/asymcrypt/native/keywrap.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vevuzezu::pgp {
namespace {

constexpr size_t kHalf = 8;  // the 64-bit blocks that the wrap works on
constexpr std::array<uint8_t, kHalf> kInitialValue = {0xA6, 0xA6, 0xA6, 0xA6,
                                                      0xA6, 0xA6, 0xA6, 0xA6};
constexpr unsigned kRounds = 6;

// Fetched once for the life of the process (an implicit fetch costs a lookup under a lock
// on every use).
const EVP_CIPHER* ecbCipher(size_t kekSize) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static const EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  switch (kekSize) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // wipes the schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One direction of AES under `kek`, a block at a time.
CipherCtx blockCipher(std::span<const uint8_t> kek, bool encrypt) {
  const EVP_CIPHER* cipher = ecbCipher(kek.size());
  if (cipher == nullptr) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return nullptr;
  return ctx;
}

// The working block (A, then R[i]), wiped on every way out.
struct Block {
  std::array<uint8_t, 2 * kHalf> b{};
  ~Block() { sodium_memzero(b.data(), b.size()); }
  uint8_t* a() { return b.data(); }
  uint8_t* r() { return b.data() + kHalf; }
};

bool runBlock(EVP_CIPHER_CTX* ctx, Block& block) {
  int n = 0;
  return EVP_CipherUpdate(ctx, block.b.data(), &n, block.b.data(),
                          static_cast<int>(block.b.size())) == 1 &&
         n == static_cast<int>(block.b.size());
}

// A ^= t, t as a big-endian 64-bit number.
void mixStep(uint8_t* a, uint64_t t) {
  for (size_t k = 0; k < kHalf; ++k) a[kHalf - 1 - k] ^= static_cast<uint8_t>(t >> (8 * k));
}

}  // namespace

bool aesKeyWrap(std::span<const uint8_t> kek, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < 2 * kHalf || in.size() % kHalf != 0) return false;
  auto ctx = blockCipher(kek, true);
  if (!ctx) return false;
  const size_t n = in.size() / kHalf;
  uint8_t* r = out + kHalf;
  std::copy(in.begin(), in.end(), r);
  Block block;
  std::copy(kInitialValue.begin(), kInitialValue.end(), block.a());
  for (unsigned j = 0; j < kRounds; ++j) {
    for (size_t i = 0; i < n; ++i) {
      std::copy_n(r + i * kHalf, kHalf, block.r());
      if (!runBlock(ctx.get(), block)) return false;
      mixStep(block.a(), uint64_t{n} * j + i + 1);
      std::copy_n(block.r(), kHalf, r + i * kHalf);
    }
  }
  std::copy_n(block.a(), kHalf, out);
  return true;
}

bool aesKeyUnwrap(std::span<const uint8_t> kek, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < 3 * kHalf || in.size() % kHalf != 0) return false;
  auto ctx = blockCipher(kek, false);
  if (!ctx) return false;
  const size_t n = in.size() / kHalf - 1;
  std::copy(in.begin() + kHalf, in.end(), out);
  Block block;
  std::copy_n(in.begin(), kHalf, block.a());
  for (unsigned j = kRounds; j-- > 0;) {
    for (size_t i = n; i-- > 0;) {
      mixStep(block.a(), uint64_t{n} * j + i + 1);
      std::copy_n(out + i * kHalf, kHalf, block.r());
      if (!runBlock(ctx.get(), block)) return false;
      std::copy_n(block.r(), kHalf, out + i * kHalf);
    }
  }
  return sodium_memcmp(block.a(), kInitialValue.data(), kHalf) == 0;
}

}  // namespace vevuzezu::pgp
