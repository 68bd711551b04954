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

namespace vevuzezu::pgp {

// The literal contents of `message`, decrypted with the secret subkeys of `key`. nullopt
// when the message is outside the profile (several session keys, a wildcard recipient,
// AEAD, an unencrypted message, an embedded signature, BZip2...), when no subkey of `key`
// opens it, when it is damaged or its modification detection code does not match, or
// when the literal contents would exceed `maxPlaintext` octets. Nothing of the plaintext
// is looked at before the detection code is verified.
std::optional<std::string> decryptMessage(const NativeKey& key, std::string_view message,
                                          size_t maxPlaintext);

// `data` as a binary literal (empty file name, `date`) encrypted to `subkey` under
// AES-256 or AES-128 with a fresh session key. nullopt only if a primitive fails.
std::optional<std::string> encryptMessage(const EcdhSubkey& subkey, bool aes256,
                                          std::string_view data, uint32_t date);

// The same around a packet stream of the caller's (what the data packet holds), for
// tests and fuzzing of the reading side.
std::optional<std::string> encryptPackets(const EcdhSubkey& subkey, bool aes256,
                                          std::string_view packets);

}  // namespace vevuzezu::pgp
