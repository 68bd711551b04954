#include "vevuzezu/asymcrypt/native/envelope.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vevuzezu/asymcrypt/lru_cache.hpp"
#include "vevuzezu/asymcrypt/native/key.hpp"
#include "vevuzezu/asymcrypt/native/message.hpp"
#include "vevuzezu/asymcrypt/native/signature.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/asymcrypt/packets.hpp"

namespace vevuzezu::pgp {
namespace {

// How far ahead of our clock a signature may be stamped (see the general path).
constexpr uint64_t kClockSkewAllowance = 172800;
// A judged key is read again at least this often.
constexpr uint64_t kMaxKeyAge = 24 * 3600;
constexpr size_t kPublicKeys = 256;
constexpr size_t kSecretKeys = 8;
constexpr uint8_t kSigBinary = 0x00;
constexpr uint8_t kSigText = 0x01;

OpenPgpPath pathFromEnvironment() {
  const char* v = std::getenv("KESTO_OPENPGP_PATH");
  return v != nullptr && std::strcmp(v, "general") == 0 ? OpenPgpPath::general
                                                        : OpenPgpPath::automatic;
}

std::atomic<OpenPgpPath>& pathSetting() {
  // The environment is read on first use, so changing the variable later has no effect;
  // setOpenPgpPath still overrides it.
  static std::atomic<OpenPgpPath> path{pathFromEnvironment()};
  return path;
}

// A key outside the profile is remembered as such (nullopt), so it is not read again on
// every request.
using Judged = std::optional<NativeKey>;
using KeyCache = LruCache<Judged>;

KeyCache& publicKeys() {
  thread_local KeyCache cache(kPublicKeys);
  return cache;
}

KeyCache& secretKeys() {
  thread_local KeyCache cache(kSecretKeys);
  return cache;
}

// The returned pointer points into the cache and holds only until the next call on that cache or
// dropNativeKeys. A key read at 1000 is reused up to 87399 and read again at 87400.
const NativeKey* judged(KeyCache& cache, std::string_view octets, bool secret, uint64_t now) {
  auto entry = cache.get(
      octets, now,
      [&](std::string_view o) { return Result<Judged>(readNativeKey(o, secret, now)); },
      [&](const Judged&) { return now + kMaxKeyAge; });
  // Two different failures: no Result at all, or a remembered refusal. The three stars below go
  // through the Result, the cached pointer and the optional.
  if (!entry || !**entry) return nullptr;
  return &***entry;
}

enum class Verdict { valid, expired, invalid };

Verdict verdictAt(const NativeKey& key, const Ed25519Signature& sig, uint64_t t) {
  if (sig.created > t || key.created > t) return Verdict::invalid;
  if (!key.liveAt(t)) return Verdict::expired;
  if (sig.expiresAfter != 0 && uint64_t{sig.created} + sig.expiresAfter <= t)
    return Verdict::expired;
  return Verdict::valid;
}

// The data as a text signature hashes it: every LF not after a CR becomes CR LF.
void hashText(Digest& hash, std::string_view data) {
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // For "a\nb\r\n" this hashes "a", then CR LF, then "b\r\n" unchanged as the tail after the
    // loop.
    if (data[i] != '\n' || (i > 0 && data[i - 1] == '\r')) continue;
    hash.update(data.substr(start, i - start));
    hash.update("\r\n");
    start = i + 1;
  }
  hash.update(data.substr(start));
}

// Whether `data` holds a CR that is not followed by an LF.
bool hasBareCr(std::string_view data) {
  for (size_t i = data.find('\r'); i != std::string_view::npos; i = data.find('\r', i + 1))
    if (i + 1 == data.size() || data[i + 1] != '\n') return true;
  return false;
}

// The signature packet that the general path would check, taken apart once: the first
// one whose issuer is a signing key; nullopt when that path would refuse before reaching
// it (or none).
std::optional<SignatureInfo> selectSignature(const NativeKey& key, std::string_view signature) {
  const std::span<const KeyId> signers(&key.id, key.mayVerify() ? 1 : 0);
  auto picked = pickSignature(signature, signers);
  if (!picked) return std::nullopt;
  return std::move(picked->info);
}

}  // namespace

// Relaxed order is enough because no other data is published through this setting.
OpenPgpPath openPgpPath() { return pathSetting().load(std::memory_order_relaxed); }

void setOpenPgpPath(OpenPgpPath path) { pathSetting().store(path, std::memory_order_relaxed); }

Decryption nativeDecrypt(std::string_view privOctets, std::string_view message, size_t maxPlaintext,
                         uint64_t now) {
  const NativeKey* key = judged(secretKeys(), privOctets, true, now);
  if (key == nullptr) return {};
  return decryptMessage(*key, message, maxPlaintext);
}

bool nativeKeyTaken(std::string_view pubOctets, uint64_t now) {
  return judged(publicKeys(), pubOctets, false, now) != nullptr;
}

bool nativeSignatureValid(std::string_view pubOctets, std::string_view data,
                          std::string_view signature, uint64_t now) {
  const NativeKey* key = judged(publicKeys(), pubOctets, false, now);
  if (key == nullptr) return false;
  auto picked = selectSignature(*key, signature);
  if (!picked) return false;
  auto sig = readEd25519Signature(*picked, SignatureUse::data);
  if (!sig || (sig->type != kSigBinary && sig->type != kSigText) || sig->issuer != key->id ||
      (sig->issuerFingerprint && *sig->issuerFingerprint != key->fingerprint) ||
      sig->created < key->created)
    return false;
  auto hash = Digest::create(sig->hashAlgorithm);
  if (!hash) return false;
  if (sig->type == kSigText) {
    // librnp (and GnuPG) read CRs before an LF, or at the end of the data, as part of the
    // line ending, which hashText does not: such data is left to the general path.
    if (hasBareCr(data)) return false;
    hashText(*hash, data);
  } else {
    hash->update(data);
  }
  hashTrailer(*hash, sig->hashedPart);
  if (!verifyEd25519(*hash, *sig, key->point)) return false;
  const Verdict ahead = verdictAt(*key, *sig, now + kClockSkewAllowance);
  if (ahead == Verdict::valid) return true;
  return ahead == Verdict::expired && verdictAt(*key, *sig, now) == Verdict::valid;
}

std::optional<std::string> nativeEncrypt(std::string_view pubOctets, std::string_view data,
                                         uint32_t date, uint64_t now, const SealingRandom& random) {
  const NativeKey* key = judged(publicKeys(), pubOctets, false, now);
  if (key == nullptr || !key->liveAt(now)) return std::nullopt;
  // The general path's choice: among the live subkeys flagged for encryption, the one
  // created last, the first of those created at the same second. Picked here, so a key
  // that opened a request natively is never read again by the general path to seal the
  // reply.
  const EcdhSubkey* to = nullptr;
  for (const auto& sub : key->subkeys) {
    if ((sub.flags & (kFlagEncryptCommunications | kFlagEncryptStorage)) == 0) continue;
    const bool live = sub.created <= now &&
                      (sub.expiresAfter == 0 || uint64_t{sub.created} + sub.expiresAfter > now);
    if (!live) continue;
    // The general path takes a subkey flagged for storage only as well; we do not.
    if ((sub.flags & kFlagEncryptCommunications) == 0) return std::nullopt;
    if (to == nullptr || sub.created > to->created) to = &sub;
  }
  if (to == nullptr) return std::nullopt;
  return encryptMessage(*to, key->prefersAes256, data, date, random);
}

std::optional<std::string> nativeSign(std::string_view privOctets, std::string_view data,
                                      uint64_t now, const SealingRandom& random) {
  const NativeKey* key = judged(secretKeys(), privOctets, true, now);
  if (key == nullptr || !key->signingKey || !key->mayVerify() || !key->liveAt(now))
    return std::nullopt;

  std::string hashed;
  std::string value;
  appendU32(value, static_cast<uint32_t>(now));
  appendSubpacket(hashed, SubpacketType::creationTime, true, value);
  appendSubpacket(hashed, SubpacketType::issuerKeyId, false,
                  {reinterpret_cast<const char*>(key->id.data()), key->id.size()});
  const std::string_view salt(reinterpret_cast<const char*>(random.salt().data()),
                              random.salt().size());
  appendSubpacket(hashed, SubpacketType::notation, false, notationValue(kSaltNotationName, salt));
  value.assign(1, '\x04');
  value.append(reinterpret_cast<const char*>(key->fingerprint.data()), key->fingerprint.size());
  appendSubpacket(hashed, SubpacketType::issuerFingerprint, false, value);

  std::string body;
  body += '\x04';
  body += static_cast<char>(kSigBinary);
  body += static_cast<char>(kAlgoEddsa);
  body += static_cast<char>(kHashSha512);
  appendU16(body, static_cast<uint16_t>(hashed.size()));
  body += hashed;

  auto hash = Digest::create(kHashSha512);
  if (!hash) return std::nullopt;
  hash->update(data);
  hashTrailer(*hash, body);
  DigestBytes digest{};
  hash->finish(digest);
  unsigned char sig[crypto_sign_BYTES];
  if (crypto_sign_detached(sig, nullptr, digest.data(), 64, key->signingKey->octets.data()) != 0)
    return std::nullopt;

  appendU16(body, 0);  // no unhashed subpackets
  body.append(reinterpret_cast<const char*>(digest.data()), 2);
  appendMpi(body, {reinterpret_cast<const char*>(sig), 32});
  appendMpi(body, {reinterpret_cast<const char*>(sig) + 32, 32});
  std::string out;
  appendPacket(out, PacketTag::signature, body);
  return out;
}

// Other threads' caches are untouched, so each thread has to make this call for itself.
void dropNativeKeys() {
  publicKeys().clear();
  secretKeys().clear();
}

}  // namespace vevuzezu::pgp
