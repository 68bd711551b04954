#include "vevuzezu/asymcrypt/native/sealing_random.hpp"

#include <sodium.h>

namespace vevuzezu::pgp {

SealingRandom::SealingRandom() { randombytes_buf(octets_.data(), octets_.size()); }

SealingRandom::~SealingRandom() { sodium_memzero(octets_.data(), octets_.size()); }

}  // namespace vevuzezu::pgp
