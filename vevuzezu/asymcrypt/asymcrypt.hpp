#pragma once
// Encrypt-and-sign between two key holders: a binary OpenPGP message encrypted to the
// recipient, and a detached signature by the sender over the plaintext.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// No bound on a decrypted plaintext beyond what memory allows.
inline constexpr size_t kNoPlaintextLimit = static_cast<size_t>(-1);

struct EncryptedMessage {
  std::string Data;       // binary OpenPGP message
  std::string Signature;  // binary detached signature over the plaintext
};

// Encrypts `data` to the holder of `PublicEncryptionKey` and signs it with
// `PrivateSignatureKey`; both are key texts.
Result<EncryptedMessage> AsymEncryptAndSign(std::string_view PublicEncryptionKey,
                                            std::string_view PrivateSignatureKey,
                                            std::string_view data);

// Decrypts `data` with `MyPrivateEncryptionKey` and requires `Signature` to be a valid
// signature over the plaintext by `MyContactPublicKey`; returns the plaintext. A
// plaintext longer than `maxPlaintext` octets (compressed data may expand far beyond the
// message) fails like any message that does not decrypt, without being held whole.
Result<std::string> AsymDecryptAndCheck(std::string_view MyPrivateEncryptionKey,
                                        std::string_view MyContactPublicKey, std::string_view data,
                                        std::string_view Signature,
                                        size_t maxPlaintext = kNoPlaintextLimit);

// Messages that AsymDecryptAndCheck handed to the general (RNP) path for decryption, by
// all threads since the start: those outside the native path's profile (several times
// its cost; see native/envelope.hpp), or every one when that path is off.
uint64_t generalPathDecryptions();

}  // namespace vevuzezu
