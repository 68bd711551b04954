#include "vevuzezu/asymcrypt/keypair.hpp"

#include <sodium.h>

#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/keywriter.hpp"

namespace vevuzezu {
namespace {

// Every generated key carries this user ID, whatever the server is called.
constexpr std::string_view kGeneratedUserId = "name <mail>";

Error openPgpError(std::string_view text, Error cause) {
  return Error::wrap(std::string(kOpenPgpTag) + ": " + std::string(text), std::move(cause));
}

}  // namespace

Result<KeyPair> NewKeyPair() {
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  auto key = pgp::generateKey(static_cast<uint32_t>(created), kGeneratedUserId);
  if (!key) return Error::wrap("key generation failed", std::move(key).error());

  // The public half is a copy without secrets, so the public key text cannot leak them.
  const pgp::Ed25519Key pub = pgp::publicPart(*key);
  auto pubOctets = pgp::serializePublicKey(pub);
  if (!pubOctets)
    return openPgpError("unable to serialize public key", std::move(pubOctets).error());
  auto secOctets = pgp::serializeSecretKey(*key);
  if (!secOctets) {
    return Error::wrap("failed to serialize private key", std::move(secOctets).error());
  }

  KeyPair pair;
  pair.Public = encodeKeyText(*pubOctets);
  pair.Private = encodeKeyText(*secOctets);
  sodium_memzero(secOctets->data(), secOctets->size());
  pair.Generated = std::chrono::system_clock::now();
  return pair;
}

}  // namespace vevuzezu
