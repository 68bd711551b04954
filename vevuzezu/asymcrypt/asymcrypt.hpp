#pragma once
// Encrypt-and-sign between two key holders: a binary OpenPGP message encrypted to the
// recipient, and a detached signature by the sender over the plaintext.

#include <string>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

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
// signature over the plaintext by `MyContactPublicKey`; returns the plaintext.
Result<std::string> AsymDecryptAndCheck(std::string_view MyPrivateEncryptionKey,
                                        std::string_view MyContactPublicKey, std::string_view data,
                                        std::string_view Signature);

}  // namespace vevuzezu
