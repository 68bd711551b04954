#pragma once
// The server's and clients' OpenPGP key pairs, held as key text: standard base64 (with
// padding, no line breaks) of a binary transferable key.

#include <chrono>
#include <string>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// Word that begins every error message reporting a failure of the OpenPGP layer.
inline constexpr std::string_view kOpenPgpTag = "openpgp";

struct KeyPair {
  std::string Public;   // key text of the transferable public key
  std::string Private;  // key text of the transferable secret key (unprotected)
  // When the pair was generated; the zero time point for a pair read from configuration.
  std::chrono::system_clock::time_point Generated{};
};

// Generates a new EdDSA (Ed25519) primary key with an ECDH (Curve25519) encryption subkey
// and the user ID "name <mail>".
Result<KeyPair> NewKeyPair();

}  // namespace vevuzezu
