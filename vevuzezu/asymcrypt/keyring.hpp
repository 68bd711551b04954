#pragma once
// A key ring holding exactly one parsed OpenPGP key (primary and subkeys) in an RNP ffi of
// its own. Encryption and signature checks work against the peer's ring, decryption and
// signing against our own, so two keys never share an ffi and librnp can never pick a key
// that the caller did not name.
//
// Not thread-safe: one ring is used by one thread at a time (see keycache.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/asymcrypt/rnp_handles.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

class KeyRing {
 public:
  // Which parts of the key to load: only the public part, or the secret key too.
  enum class Part { publicKey, secretKey };

  // Reads `octets` as one binary transferable key. Fails (with the OpenPGP layer's own
  // wording, no tag) on an input with no key, several primary keys, an armored or
  // unreadable packet stream, or no user ID with a valid self-signature.
  static Result<KeyRing> load(std::string_view octets, Part part);

  rnp_ffi_t ffi() const { return ffi_.get(); }
  rnp_key_handle_t primary() const { return primary_.get(); }
  const std::string& fingerprint() const { return fingerprint_; }
  // Key IDs of the keys flagged for signing (primary and subkeys).
  const std::vector<pgp::KeyId>& signingKeyIds() const { return signingKeyIds_; }
  // Key IDs of the primary key and every subkey, whatever they may do.
  const std::vector<pgp::KeyId>& keyIds() const { return keyIds_; }
  // The primary self-signature lists AES-256 among the preferred ciphers.
  bool prefersAes256() const { return prefersAes256_; }
  // A self-signature of the key carries a critical notation, which we know none of.
  bool hasCriticalSelfNotation() const { return criticalSelfNotation_; }
  // Unix time from which librnp's judgement of validity, made when the key was read, may
  // no longer hold (an expiry or a creation time in the future was crossed). A cached
  // ring must be read again from that time on.
  uint64_t staleAt() const { return staleAt_; }

 private:
  KeyRing() = default;

  rnp::Ffi ffi_;
  rnp::Key primary_;  // declared after ffi_: destroyed before it
  std::string fingerprint_;
  std::vector<pgp::KeyId> signingKeyIds_;
  std::vector<pgp::KeyId> keyIds_;
  bool prefersAes256_ = false;
  bool criticalSelfNotation_ = false;
  uint64_t staleAt_ = 0;
};

// Seconds since the Unix epoch, from the system clock.
uint64_t unixNow();

}  // namespace vevuzezu
