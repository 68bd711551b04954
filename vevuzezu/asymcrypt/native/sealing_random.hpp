#pragma once
// The random octets that sealing one reply takes (its session key, the ephemeral key of
// the key exchange, the data packet's random prefix and the signature's salt), drawn from
// libsodium's generator in one go: each draw is a getrandom system call, and drawing them
// one by one made four per reply. Each part goes into one value only; all of it is wiped
// when the object goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vevuzezu::pgp {

class SealingRandom {
 public:
  static constexpr size_t kSessionKey = 32;  // the largest AES key; a shorter one takes a prefix
  static constexpr size_t kEphemeral = 32;
  static constexpr size_t kPrefix = 16;  // one cipher block
  static constexpr size_t kSalt = 32;

  SealingRandom();  // draws
  ~SealingRandom();
  SealingRandom(const SealingRandom&) = delete;
  SealingRandom& operator=(const SealingRandom&) = delete;

  std::span<const uint8_t, kSessionKey> sessionKey() const { return part<0, kSessionKey>(); }
  std::span<const uint8_t, kEphemeral> ephemeral() const { return part<kSessionKey, kEphemeral>(); }
  std::span<const uint8_t, kPrefix> prefix() const {
    return part<kSessionKey + kEphemeral, kPrefix>();
  }
  std::span<const uint8_t, kSalt> salt() const {
    return part<kSessionKey + kEphemeral + kPrefix, kSalt>();
  }

 private:
  template <size_t Offset, size_t Size>
  std::span<const uint8_t, Size> part() const {
    return std::span<const uint8_t, Size>(octets_.data() + Offset, Size);
  }
  std::array<uint8_t, kSessionKey + kEphemeral + kPrefix + kSalt> octets_{};
};

}  // namespace vevuzezu::pgp
