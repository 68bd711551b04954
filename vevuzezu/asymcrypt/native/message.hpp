#pragma once
// The encrypted message of the native profile: one version 3 session key packet for a
// Curve25519 ECDH subkey (RFC 6637 key derivation and AES key wrap), then one version 1
// integrity-protected data packet (AES in OpenPGP CFB mode, SHA-1 modification
// detection code) holding one literal data packet, optionally ZIP- or ZLIB-compressed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/native/key.hpp"
#include "vevuzezu/asymcrypt/native/sealing_random.hpp"

namespace vevuzezu::pgp {

// What decryptMessage made of a message.
struct Decryption {
  enum class Outcome {
    // Outside the profile (several session keys, a wildcard recipient, AEAD, an
    // unencrypted message, an embedded signature, BZip2...), not for a subkey of ours,
    // damaged before its encrypted data, or its contents past the plaintext bound: the
    // general path decides.
    declined,
    // In the profile and for a subkey of ours, but the quick check of the encrypted data
    // or its modification detection code failed: refused here, as the general path
    // refuses it, without the general path ever seeing it (see decryptMessage).
    refused,
    opened,
  };
  Outcome outcome = Outcome::declined;
  std::string plaintext;  // the literal contents, when opened
};

// `message` decrypted with the secret subkeys of `key`: its literal contents, at most
// `maxPlaintext` octets. Nothing of the plaintext is looked at before the detection code
// is verified.
//
// The quick check (the repeated octets of the random prefix) and the detection code are
// judged together, after the whole packet is decrypted and hashed, so a refusal takes the
// same time whichever failed and wherever the damage is. The general path stops at a
// failed quick check, which would tell an attacker, by time, whether the two octets came
// out right: the CFB quick-check oracle, on messages that other clients encrypted to
// us. So an in-profile message that fails either check is refused here, never handed on.
Decryption decryptMessage(const NativeKey& key, std::string_view message, size_t maxPlaintext);

// `data` as a binary literal (empty file name, `date`) encrypted to `subkey` under
// AES-256 or AES-128 with a fresh session key; the session key, the ephemeral key and the
// random prefix are those of `random`. nullopt only if a primitive fails.
std::optional<std::string> encryptMessage(const EcdhSubkey& subkey, bool aes256,
                                          std::string_view data, uint32_t date,
                                          const SealingRandom& random);

// The same around a packet stream of the caller's (what the data packet holds), for
// tests and fuzzing of the reading side.
std::optional<std::string> encryptPackets(const EcdhSubkey& subkey, bool aes256,
                                          std::string_view packets, const SealingRandom& random);

}  // namespace vevuzezu::pgp
