#pragma once
// The two operations under AsymEncryptAndSign and AsymDecryptAndCheck, on decoded key
// octets. Their errors carry no cause: only the tagged fixed texts leave them, so a bad
// signature, an unknown signer, a weak hash and an expired key read the same.

#include <cstdint>
#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keyring.hpp"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

// The plaintext as it is wrapped for encryption: binary literal data, empty file name.
struct PlainMessage {
  std::string_view data;
  uint32_t date = 0;  // Unix seconds
};

// Encrypts `message` to the key in `pub` (v3 session key packet, v1 integrity-protected
// data, AES-256 when the key prefers it, else AES-128, no compression) and makes a
// detached SHA-512 signature of its octets with the secret key in `priv`.
Result<EncryptedMessage> encryptAndSignMessage(std::string_view pub, std::string_view priv,
                                               const PlainMessage& message);

// Decrypts `message` with the secret key in `priv` and requires `signature` to hold a
// valid detached signature of the plaintext by the key in `pub`; returns the plaintext.
// A plaintext of more than `maxPlaintext` octets is refused as a failed decryption, and
// no more than that is ever held, however far the message would decompress.
Result<std::string> decryptAndCheckMessage(std::string_view pub, std::string_view priv,
                                           std::string_view message, std::string_view signature,
                                           size_t maxPlaintext = kNoPlaintextLimit);

// The decryption of decryptAndCheckMessage on the general path, on a ring already built.
Result<std::string> decryptWithRing(const KeyRing& ring, std::string_view message,
                                    size_t maxPlaintext = kNoPlaintextLimit);

// The detached-signature check of decryptAndCheckMessage, on a ring already built.
Status checkDetachedSignature(const KeyRing& ring, std::string_view data,
                              std::string_view signature);

}  // namespace vevuzezu
