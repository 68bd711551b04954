#include "vevuzezu/asymcrypt/native/digest.hpp"

namespace vevuzezu::pgp {
namespace {

// Fetched once: an implicit fetch on every EVP_DigestInit_ex costs a lookup under a lock.
const EVP_MD* fetched(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);  // kept for the life of the process
}

const EVP_MD* digestFor(uint8_t algorithm) {
  // The first call fetches all seven, whichever number was asked for; later calls only run the
  // switch.
  static const EVP_MD* sha1 = fetched("SHA1");
  static const EVP_MD* sha224 = fetched("SHA224");
  static const EVP_MD* sha256 = fetched("SHA256");
  static const EVP_MD* sha384 = fetched("SHA384");
  static const EVP_MD* sha512 = fetched("SHA512");
  static const EVP_MD* sha3_256 = fetched("SHA3-256");
  static const EVP_MD* sha3_512 = fetched("SHA3-512");
  switch (algorithm) {
    case kHashSha1:
      return sha1;
    case kHashSha224:
      return sha224;
    case kHashSha256:
      return sha256;
    case kHashSha384:
      return sha384;
    case kHashSha512:
      return sha512;
    case kHashSha3_256:
      return sha3_256;
    case kHashSha3_512:
      return sha3_512;
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<Digest> Digest::create(uint8_t algorithm) {
  const EVP_MD* md = digestFor(algorithm);
  // Covers an unlisted number and also a listed one whose fetch returned null.
  if (md == nullptr) return std::nullopt;
  Digest d;
  d.ctx_.reset(EVP_MD_CTX_new());
  if (!d.ctx_ || EVP_DigestInit_ex(d.ctx_.get(), md, nullptr) != 1) return std::nullopt;
  d.size_ = static_cast<size_t>(EVP_MD_get_size(md));
  return d;
}

void Digest::update(std::string_view data) {
  update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void Digest::update(const uint8_t* data, size_t size) {
  if (size != 0) EVP_DigestUpdate(ctx_.get(), data, size);
}

bool Digest::finish(DigestBytes& out) {
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) == 1 && n == size_;
}

}  // namespace vevuzezu::pgp
