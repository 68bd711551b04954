// decryptAndCheckMessage: decryption with our own ring, then the detached signature
// checked against the sender's ring.

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vevuzezu/asymcrypt/keycache.hpp"
#include "vevuzezu/asymcrypt/messageops.hpp"
#include "vevuzezu/asymcrypt/native/envelope.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/asymcrypt/publickeyring.hpp"
#include "vevuzezu/asymcrypt/rnp_error.hpp"
#include "vevuzezu/asymcrypt/rnp_handles.hpp"

namespace vevuzezu {
namespace {

// How far ahead of our clock a signature may be stamped: its details are judged at
// now + this, and only an expiry found there sends the check back to the present.
constexpr uint64_t kClockSkewAllowance = 172800;

constexpr uint8_t kSigBinary = 0x00;
constexpr uint8_t kSigText = 0x01;

std::atomic<uint64_t> generalDecryptions{0};

bool protectionAccepted(rnp_op_verify_t op) {
  char* modeRaw = nullptr;
  bool valid = false;
  if (rnp_op_verify_get_protection_info(op, &modeRaw, nullptr, &valid) != RNP_SUCCESS) return false;
  rnp::Buffer mode(modeRaw);
  if (mode == nullptr) return false;
  // No encryption at all: a plain literal (or signed, or compressed) message.
  if (std::strcmp(mode.get(), "none") == 0) return true;
  // Integrity-protected data must have passed its check; "cfb" (tag 9) has none.
  return std::strcmp(mode.get(), "cfb") != 0 && valid;
}

}  // namespace

Result<std::string> decryptWithRing(const KeyRing& ring, std::string_view message,
                                    size_t maxPlaintext) {
  auto in = rnp::inputFromMemory(message);
  if (!in) return std::move(in).error();
  // librnp's memory output takes 0 for "no bound"; a bound of 0 octets is kept by
  // refusing any plaintext at all below.
  auto out = rnp::outputToMemory(
      maxPlaintext == kNoPlaintextLimit ? 0 : std::max<size_t>(maxPlaintext, 1));
  if (!out) return std::move(out).error();
  rnp_op_verify_t raw = nullptr;
  if (auto rc = rnp_op_verify_create(&raw, ring.ffi(), in->get(), out->get()); rc != RNP_SUCCESS)
    return rnp::rnpError("rnp_op_verify_create", rc);
  rnp::OpVerify op(raw);
  // Signatures inside the message are not ours to judge: the detached one decides.
  if (auto st = rnp::check("rnp_op_verify_set_flags",
                           rnp_op_verify_set_flags(raw, RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT));
      !st)
    return std::move(st).error();
  const rnp_result_t rc = rnp_op_verify_execute(raw);
  if (rc != RNP_SUCCESS) {
    // An unencrypted signed message fails here when its embedded signature is not by a
    // key of this ring; its contents are complete all the same.
    const bool signatureOnly = rc == RNP_ERROR_SIGNATURE_INVALID || rc == RNP_ERROR_KEY_NOT_FOUND ||
                               rc == RNP_ERROR_SIGNATURE_EXPIRED ||
                               rc == RNP_ERROR_NO_SIGNATURES_FOUND;
    char* modeRaw = nullptr;
    const bool unencrypted =
        rnp_op_verify_get_protection_info(raw, &modeRaw, nullptr, nullptr) == RNP_SUCCESS &&
        modeRaw != nullptr && std::strcmp(modeRaw, "none") == 0;
    rnp_buffer_destroy(modeRaw);
    if (!signatureOnly || !unencrypted) return rnp::rnpError("rnp_op_verify_execute", rc);
  }
  if (!protectionAccepted(raw)) return Error("encrypted data without integrity protection");
  auto plaintext = rnp::takeOutput(out->get());
  if (plaintext && plaintext->size() > maxPlaintext) return Error("plaintext over its limit");
  return plaintext;
}

namespace {

enum class Verdict { valid, expired, invalid };

Verdict worse(Verdict a, Verdict b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

// Sets the ffi's clock for the lifetime of this object and gives it back afterwards.
class ClockOverride {
 public:
  ClockOverride(rnp_ffi_t ffi, uint64_t t) : ffi_(ffi) { ok_ = rnp_set_timestamp(ffi, t) == 0; }
  ~ClockOverride() { rnp_set_timestamp(ffi_, 0); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;
  bool ok() const { return ok_; }

 private:
  rnp_ffi_t ffi_;
  bool ok_ = false;
};

// Validity of one key at `t`: revoked, never valid or not yet created is Invalid; valid
// once but not at `t` is Expired.
Verdict keyVerdict(rnp_key_handle_t key, uint64_t t) {
  bool revoked = true;
  uint64_t till = 0;
  uint32_t created = 0;
  if (rnp_key_is_revoked(key, &revoked) != RNP_SUCCESS || revoked) return Verdict::invalid;
  if (rnp_key_valid_till64(key, &till) != RNP_SUCCESS || till == 0) return Verdict::invalid;
  if (rnp_key_get_creation(key, &created) != RNP_SUCCESS || created > t) return Verdict::invalid;
  return till > t ? Verdict::valid : Verdict::expired;
}

// Verifies one signature packet over `data` with the ring's clock at `t`.
Verdict verifyAt(const KeyRing& ring, std::string_view packet, std::string_view data, uint64_t t) {
  ClockOverride clock(ring.ffi(), t);
  if (!clock.ok()) return Verdict::invalid;
  auto dataIn = rnp::inputFromMemory(data);
  auto sigIn = rnp::inputFromMemory(packet);
  if (!dataIn || !sigIn) return Verdict::invalid;
  rnp_op_verify_t raw = nullptr;
  if (rnp_op_verify_detached_create(&raw, ring.ffi(), dataIn->get(), sigIn->get()) != RNP_SUCCESS)
    return Verdict::invalid;
  rnp::OpVerify op(raw);
  (void)rnp_op_verify_execute(raw);  // the signature's own status tells what went wrong
  size_t count = 0;
  rnp_op_verify_signature_t sig = nullptr;
  if (rnp_op_verify_get_signature_count(raw, &count) != RNP_SUCCESS || count != 1 ||
      rnp_op_verify_get_signature_at(raw, 0, &sig) != RNP_SUCCESS)
    return Verdict::invalid;
  const rnp_result_t status = rnp_op_verify_signature_get_status(sig);

  rnp_key_handle_t signerRaw = nullptr;
  if (rnp_op_verify_signature_get_key(sig, &signerRaw) != RNP_SUCCESS || signerRaw == nullptr)
    return Verdict::invalid;
  rnp::Key signer(signerRaw);
  // The ring holds one key, but say so rather than rely on it.
  char* primaryFp = nullptr;
  bool isPrimary = false;
  if (rnp_key_is_primary(signerRaw, &isPrimary) != RNP_SUCCESS) return Verdict::invalid;
  const rnp_result_t fpRc = isPrimary ? rnp_key_get_fprint(signerRaw, &primaryFp)
                                      : rnp_key_get_primary_fprint(signerRaw, &primaryFp);
  rnp::Buffer fp(primaryFp);
  if (fpRc != RNP_SUCCESS || fp == nullptr || ring.fingerprint() != fp.get())
    return Verdict::invalid;

  Verdict keys = worse(keyVerdict(signerRaw, t), keyVerdict(ring.primary(), t));
  if (keys == Verdict::invalid) return Verdict::invalid;
  if (status == RNP_SUCCESS) return keys;
  if (status == RNP_ERROR_SIGNATURE_EXPIRED) return Verdict::expired;
  // librnp also refuses a signature whose key it finds expired; with the key expired at
  // `t`, the check at the present decides.
  return keys == Verdict::expired ? Verdict::expired : Verdict::invalid;
}

// Picks the signature to check: the first whose issuer is a signing key of the ring.
// Anything unreadable, without issuer or with a weak hash before it ends the search.
Result<pgp::Packet> pickSignature(const KeyRing& ring, std::string_view signature) {
  auto picked = pgp::pickSignature(signature, ring.signingKeyIds());
  if (!picked) return std::move(picked).error();
  const auto& info = picked->info;
  if (info.type != kSigBinary && info.type != kSigText) return Error("signature type not allowed");
  if (info.criticalNotation) return Error("unknown critical notation");
  return picked->packet;
}

}  // namespace

Status checkDetachedSignature(const KeyRing& ring, std::string_view data,
                              std::string_view signature) {
  auto packet = pickSignature(ring, signature);
  if (!packet) return std::move(packet).error();
  if (ring.hasCriticalSelfNotation()) return Error("unknown critical notation on the key");
  const uint64_t now = unixNow();
  Verdict v = verifyAt(ring, packet->raw, data, now + kClockSkewAllowance);
  if (v == Verdict::expired) v = verifyAt(ring, packet->raw, data, now);
  if (v != Verdict::valid) return Error("signature not valid");
  return {};
}

uint64_t generalPathDecryptions() { return generalDecryptions.load(std::memory_order_relaxed); }

Result<std::string> decryptAndCheckMessage(std::string_view pub, std::string_view priv,
                                           std::string_view message, std::string_view signature,
                                           size_t maxPlaintext) {
  const bool native = pgp::openPgpPath() == pgp::OpenPgpPath::automatic;
  const uint64_t now = unixNow();
  std::optional<std::string> plaintext;
  if (native) {
    auto decrypted = pgp::nativeDecrypt(priv, message, maxPlaintext, now);
    if (decrypted.outcome == pgp::Decryption::Outcome::refused) {
      // Refused as the general path refuses it, which reads the sender's key first: a key
      // the native reader does not take gets that path's answer about the key.
      if (!pgp::nativeKeyTaken(pub, now)) {
        auto pubRing = cachedPublicKeyRing(pub);
        if (!pubRing) return std::move(pubRing).error();
      }
      return Error(openPgpText("unable to decrypt message"));
    }
    if (decrypted.outcome == pgp::Decryption::Outcome::opened)
      plaintext = std::move(decrypted.plaintext);
  }
  if (!plaintext) {
    // The general path, in its own order: the sender's ring, ours, then decryption.
    auto pubRing = cachedPublicKeyRing(pub);
    if (!pubRing) return std::move(pubRing).error();
    auto privRing = cachedPrivateKeyRing(priv);
    if (!privRing) return std::move(privRing).error();
    generalDecryptions.fetch_add(1, std::memory_order_relaxed);
    auto decrypted = decryptWithRing(**privRing, message, maxPlaintext);
    if (!decrypted) return Error(openPgpText("unable to decrypt message"));
    plaintext = std::move(*decrypted);
  }
  if (native && pgp::nativeSignatureValid(pub, *plaintext, signature, now))
    return std::move(*plaintext);
  auto pubRing = cachedPublicKeyRing(pub);
  if (!pubRing) return std::move(pubRing).error();
  if (!checkDetachedSignature(**pubRing, *plaintext, signature))
    return Error(openPgpText("unable to check message signature"));
  return std::move(*plaintext);
}

}  // namespace vevuzezu
