// encryptAndSignMessage: encryption to the peer's ring, detached signature by our own.

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "vevuzezu/asymcrypt/keycache.hpp"
#include "vevuzezu/asymcrypt/messageops.hpp"
#include "vevuzezu/asymcrypt/native/envelope.hpp"
#include "vevuzezu/asymcrypt/publickeyring.hpp"
#include "vevuzezu/asymcrypt/rnp_error.hpp"
#include "vevuzezu/asymcrypt/rnp_handles.hpp"

namespace vevuzezu {
namespace {

// Encrypts for the ring's primary key and returns the binary message. Settings must all be made on
// the operation before rnp_op_encrypt_execute, and the first failing call ends the function with
// its error. Locals are destroyed in reverse order, so op goes first, while the input and output
// it was created with still exist.
Result<std::string> encryptTo(const KeyRing& ring, const PlainMessage& message) {
  auto in = rnp::inputFromMemory(message.data);
  if (!in) return std::move(in).error();
  auto out = rnp::outputToMemory();
  if (!out) return std::move(out).error();
  rnp_op_encrypt_t raw = nullptr;
  if (auto rc = rnp_op_encrypt_create(&raw, ring.ffi(), in->get(), out->get()); rc != RNP_SUCCESS)
    return rnp::rnpError("rnp_op_encrypt_create", rc);
  // From here op owns the operation and raw is only a borrowed copy of the handle for the calls
  // below; nothing else may destroy it.
  rnp::OpEncrypt op(raw);
  // librnp picks the key's newest valid encryption subkey, or the primary key when that
  // is the only one able to encrypt, and fails when there is none.
  if (auto st = rnp::check("rnp_op_encrypt_add_recipient",
                           rnp_op_encrypt_add_recipient(raw, ring.primary()));
      !st)
    return std::move(st).error();
  // AES-256 is used only if the peer's own self-signature lists it. A key without such a list gets
  // AES-128.
  const char* cipher = ring.prefersAes256() ? "AES256" : "AES128";
  if (auto st = rnp::check("rnp_op_encrypt_set_cipher", rnp_op_encrypt_set_cipher(raw, cipher));
      !st)
    return std::move(st).error();
  // With AEAD off, reading the message does not depend on the peer's software supporting AEAD
  // packets.
  if (auto st = rnp::check("rnp_op_encrypt_set_aead", rnp_op_encrypt_set_aead(raw, "None")); !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_op_encrypt_set_compression",
                           rnp_op_encrypt_set_compression(raw, "Uncompressed", 0));
      !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_op_encrypt_set_file_name", rnp_op_encrypt_set_file_name(raw, ""));
      !st)
    return std::move(st).error();
  // Stored as the date of the literal data, the same message.date that the native path receives.
  if (auto st = rnp::check("rnp_op_encrypt_set_file_mtime",
                           rnp_op_encrypt_set_file_mtime(raw, message.date));
      !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_op_encrypt_set_armor", rnp_op_encrypt_set_armor(raw, false)); !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_op_encrypt_execute", rnp_op_encrypt_execute(raw)); !st)
    return std::move(st).error();
  // The memory output holds the complete message only after execute has succeeded, so it is taken
  // last.
  return rnp::takeOutput(out->get());
}

// The key that signs: the newest valid sign-capable subkey with its secret part, else the
// primary key when it may sign.
Result<rnp::Key> signingKey(const KeyRing& ring) {
  // A key passes only if all four queries succeed and give the wanted answer. A failed query
  // therefore counts as a refusal, not as an error.
  auto usable = [](rnp_key_handle_t key) {
    bool sign = false, valid = false, secret = false, revoked = true;
    return rnp_key_allows_usage(key, "sign", &sign) == RNP_SUCCESS && sign &&
           rnp_key_is_valid(key, &valid) == RNP_SUCCESS && valid &&
           rnp_key_is_revoked(key, &revoked) == RNP_SUCCESS && !revoked &&
           rnp_key_have_secret(key, &secret) == RNP_SUCCESS && secret;
  };
  rnp::Key best;
  uint32_t bestCreated = 0;
  auto consider = [&](rnp::Key sub) -> Status {
    uint32_t created = 0;
    // An unusable subkey is skipped with a success status, since an error status would make the
    // whole search fail.
    if (!usable(sub.get()) || rnp_key_get_creation(sub.get(), &created) != RNP_SUCCESS) return {};
    // On equal creation times the later subkey in the walk wins: with subkeys created at 100, 200
    // and 200, the third is kept.
    if (!best || created >= bestCreated) {
      best = std::move(sub);
      bestCreated = created;
    }
    return {};
  };
  if (auto st = rnp::forEachSubkey(ring.primary(), consider); !st) return std::move(st).error();
  // A usable subkey takes precedence even when the primary key could sign too.
  if (best) return best;
  if (!usable(ring.primary())) return Error("no key able to sign");
  rnp_key_handle_t raw = nullptr;
  // The ring owns its primary handle, and the returned rnp::Key will own its handle as well. A
  // second handle is located by fingerprint so that the two owners do not release the same one.
  if (auto rc = rnp_locate_key(ring.ffi(), "fingerprint", ring.fingerprint().c_str(), &raw);
      rc != RNP_SUCCESS || raw == nullptr)
    return rnp::rnpError("rnp_locate_key", rc);
  return rnp::Key(raw);
}

// Signs data with the key chosen by signingKey and returns only the binary signature, without the
// data. The key handle is declared before the operation and so outlives it.
Result<std::string> signDetached(const KeyRing& ring, std::string_view data) {
  auto key = signingKey(ring);
  if (!key) return std::move(key).error();
  auto in = rnp::inputFromMemory(data);
  if (!in) return std::move(in).error();
  auto out = rnp::outputToMemory();
  if (!out) return std::move(out).error();
  rnp_op_sign_t raw = nullptr;
  if (auto rc = rnp_op_sign_detached_create(&raw, ring.ffi(), in->get(), out->get());
      rc != RNP_SUCCESS)
    return rnp::rnpError("rnp_op_sign_detached_create", rc);
  rnp::OpSign op(raw);
  // The null argument declines a handle for this one signature; the hash is set for the whole
  // operation below.
  if (auto st = rnp::check("rnp_op_sign_add_signature",
                           rnp_op_sign_add_signature(raw, key->get(), nullptr));
      !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_op_sign_set_hash", rnp_op_sign_set_hash(raw, "SHA512")); !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_op_sign_set_armor", rnp_op_sign_set_armor(raw, false)); !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_op_sign_execute", rnp_op_sign_execute(raw)); !st)
    return std::move(st).error();
  return rnp::takeOutput(out->get());
}

}  // namespace

Result<EncryptedMessage> encryptAndSignMessage(std::string_view pub, std::string_view priv,
                                               const PlainMessage& message) {
  std::optional<std::string> data;
  std::optional<std::string> signature;
  if (pgp::openPgpPath() == pgp::OpenPgpPath::automatic) {
    const uint64_t now = unixNow();
    const pgp::SealingRandom random;  // one draw for the whole reply
    data = pgp::nativeEncrypt(pub, message.data, message.date, now, random);
    if (data) signature = pgp::nativeSign(priv, message.data, now, random);
  }
  if (!data || !signature) {
    // The general path for what the native one declined, rings first as it always did.
    // The peer's key is the request's: one that does not read, or cannot be encrypted to,
    // is the request's fault and says so by its code. Our own key failing is ours.
    auto pubRing = cachedPublicKeyRing(pub);
    if (!pubRing) return Error(ErrorCode::unusableKey, pubRing.error().what());
    auto privRing = cachedPrivateKeyRing(priv);
    if (!privRing) return std::move(privRing).error();
    if (!data) {
      auto encrypted = encryptTo(**pubRing, message);
      if (!encrypted)
        return Error(ErrorCode::unusableKey, openPgpText("unable to encrypt message"));
      data = std::move(*encrypted);
    }
    auto signed_ = signDetached(**privRing, message.data);
    if (!signed_) return Error(openPgpText("unable to encrypt message"));
    signature = std::move(*signed_);
  }
  return EncryptedMessage{std::move(*data), std::move(*signature)};
}

}  // namespace vevuzezu
