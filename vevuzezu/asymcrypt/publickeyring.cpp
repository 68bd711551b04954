#include "vevuzezu/asymcrypt/publickeyring.hpp"

#include <string>

#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/asymcrypt/rnp_handles.hpp"

namespace vevuzezu {
namespace {

// Unlocks every secret key of the ring that is protected (only the empty passphrase is
// tried). False when the ring holds no secret key at all or one stays locked.
bool unlockAll(const KeyRing& ring) {
  bool anySecret = false;
  auto unlock = [&](rnp_key_handle_t key) {
    bool secret = false;
    if (rnp_key_have_secret(key, &secret) != RNP_SUCCESS || !secret) return true;
    anySecret = true;
    bool locked = false;
    if (rnp_key_is_locked(key, &locked) != RNP_SUCCESS) return false;
    return !locked || rnp_key_unlock(key, "") == RNP_SUCCESS;
  };
  if (!unlock(ring.primary())) return false;
  const auto unlocked = rnp::forEachSubkey(ring.primary(), [&](rnp::Key sub) -> Status {
    if (!unlock(sub.get())) return Error("subkey stays locked");
    return {};
  });
  return unlocked && anySecret;
}

}  // namespace

std::string openPgpText(std::string_view text) {
  std::string out(kOpenPgpTag);
  out += ": ";
  out += text;
  return out;
}

Result<KeyRing> createPublicKeyRing(std::string_view octets) {
  auto ring = KeyRing::load(octets, KeyRing::Part::publicKey);
  if (!ring) return Error::wrap(openPgpText("unable to parse public key"), std::move(ring).error());
  return ring;
}

Result<KeyRing> createPrivateKeyRing(std::string_view octets) {
  auto ring = KeyRing::load(octets, KeyRing::Part::secretKey);
  if (!ring) return Error(openPgpText("unable to parse private key"));
  if (!unlockAll(*ring)) return Error(openPgpText("unable to unlock key"));
  return ring;
}

}  // namespace vevuzezu
