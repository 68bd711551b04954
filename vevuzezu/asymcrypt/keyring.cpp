#include "vevuzezu/asymcrypt/keyring.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "vevuzezu/asymcrypt/rnp_error.hpp"

namespace vevuzezu {
namespace {

using Tag = pgp::PacketTag;
// A cached ring is read again at least this often, whatever its expiry times say.
constexpr uint64_t kMaxRingAge = 24 * 3600;

// The four OpenPGP certification types of a user ID. Subkey bindings (0x18) and revocations lie
// outside the range.
bool isCertification(uint8_t type) { return type >= 0x10 && type <= 0x13; }

// A signature found in the key's packet stream, and whether it follows a user ID.
struct ScannedSignature {
  pgp::SignatureInfo info;
  // True only for a signature in the run that follows a user ID packet; signatures placed directly
  // after the primary key or after a subkey have false.
  bool onUserId = false;
};

// Reads the packet stream before librnp does: counts primary keys and collects the
// signatures whose details librnp does not expose.
Result<std::vector<ScannedSignature>> scanKey(std::string_view octets) {
  auto packets = pgp::readPackets(octets);
  if (!packets) return Error::wrap("unreadable packet stream", std::move(packets).error());
  int primaries = 0;
  for (const auto& p : *packets)
    if (p.tag == Tag::publicKey || p.tag == Tag::secretKey) ++primaries;
  if (primaries == 0) return Error("no key found");
  if (primaries > 1) return Error("more than one key found");

  std::vector<ScannedSignature> sigs;
  bool onUserId = false;
  for (const auto& p : *packets) {
    if (p.tag == Tag::userId) onUserId = true;
    if (p.tag == Tag::userAttribute || p.tag == Tag::publicSubkey || p.tag == Tag::secretSubkey)
      onUserId = false;
    if (p.tag != Tag::signature) continue;
    auto sig = pgp::parseSignature(p.body);
    if (!sig) continue;  // librnp decides about packets it cannot use
    sigs.push_back({std::move(*sig), onUserId});
  }
  return sigs;
}

// Among the key's self-certifications of user IDs, the one that names its preferences:
// a primary-user-ID flag wins, then the newest.
bool primarySelfSignatureListsAes256(const std::vector<ScannedSignature>& sigs,
                                     const pgp::KeyId& primaryId) {
  const pgp::SignatureInfo* best = nullptr;
  for (const auto& s : sigs) {
    if (!s.onUserId || !isCertification(s.info.type) || s.info.issuer != primaryId) continue;
    if (best == nullptr || (s.info.primaryUserId && !best->primaryUserId) ||
        (s.info.primaryUserId == best->primaryUserId && s.info.creationTime >= best->creationTime))
      best = &s.info;
  }
  if (best == nullptr) return false;
  return std::find(best->preferredCiphers.begin(), best->preferredCiphers.end(),
                   pgp::kCipherAes256) != best->preferredCiphers.end();
}

struct KeyFacts {
  bool canSign = false;
  uint64_t validTill = 0;
  uint32_t created = 0;
};

Result<KeyFacts> keyFacts(rnp_key_handle_t key) {
  KeyFacts f;
  if (auto st = rnp::check("rnp_key_allows_usage", rnp_key_allows_usage(key, "sign", &f.canSign));
      !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_key_valid_till64", rnp_key_valid_till64(key, &f.validTill)); !st)
    return std::move(st).error();
  if (auto st = rnp::check("rnp_key_get_creation", rnp_key_get_creation(key, &f.created)); !st)
    return std::move(st).error();
  return f;
}

// Finds the one primary key that the import added.
Result<rnp::Key> findPrimary(rnp_ffi_t ffi) {
  rnp_identifier_iterator_t raw = nullptr;
  if (auto rc = rnp_identifier_iterator_create(ffi, &raw, "fingerprint"); rc != RNP_SUCCESS)
    return rnp::rnpError("rnp_identifier_iterator_create", rc);
  // Frees the iterator on each way out, including the early return from the loop.
  std::unique_ptr<std::remove_pointer_t<rnp_identifier_iterator_t>,
                  decltype(&rnp_identifier_iterator_destroy)>
      it(raw, &rnp_identifier_iterator_destroy);
  const char* fp = nullptr;
  // The iterator also yields the fingerprints of subkeys, hence the test for a primary key below.
  // fp is null once the list is exhausted.
  while (rnp_identifier_iterator_next(it.get(), &fp) == RNP_SUCCESS && fp != nullptr) {
    rnp_key_handle_t k = nullptr;
    if (rnp_locate_key(ffi, "fingerprint", fp, &k) != RNP_SUCCESS || k == nullptr) continue;
    rnp::Key key(k);
    bool primary = false;
    if (rnp_key_is_primary(k, &primary) == RNP_SUCCESS && primary) return key;
  }
  return Error("no primary key found");
}

}  // namespace

uint64_t unixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

Result<KeyRing> KeyRing::load(std::string_view octets, Part part) {
  auto scan = scanKey(octets);
  if (!scan) return std::move(scan).error();

  KeyRing ring;
  auto ffi = rnp::createFfi();
  if (!ffi) return std::move(ffi).error();
  ring.ffi_ = std::move(*ffi);
  auto input = rnp::inputFromMemory(octets);
  if (!input) return std::move(input).error();
  uint32_t flags = RNP_LOAD_SAVE_PUBLIC_KEYS;
  if (part == Part::secretKey) flags |= RNP_LOAD_SAVE_SECRET_KEYS;
  if (auto rc = rnp_import_keys(ring.ffi(), input->get(), flags, nullptr); rc != RNP_SUCCESS)
    return rnp::rnpError("rnp_import_keys", rc);

  auto primary = findPrimary(ring.ffi());
  if (!primary) return std::move(primary).error();
  ring.primary_ = std::move(*primary);
  auto fp = rnp::keyFingerprint(ring.primary());
  if (!fp) return std::move(fp).error();
  ring.fingerprint_ = std::move(*fp);

  size_t uids = 0;
  if (auto st = rnp::check("rnp_key_get_uid_count", rnp_key_get_uid_count(ring.primary(), &uids));
      !st)
    return std::move(st).error();
  bool validUid = false;
  for (size_t i = 0; i < uids && !validUid; ++i) {
    rnp_uid_handle_t raw = nullptr;
    if (rnp_key_get_uid_handle_at(ring.primary(), i, &raw) != RNP_SUCCESS) continue;
    rnp::Uid uid(raw);
    bool valid = false;
    if (rnp_uid_is_valid(raw, &valid) == RNP_SUCCESS && valid) validUid = true;
  }
  if (!validUid) return Error("key has no user ID with a valid self-signature");

  // Facts of the primary and every subkey: key IDs, signing key IDs and the next time at which
  // validity changes by the clock alone.
  const uint64_t now = unixNow();
  uint64_t staleAt = now + kMaxRingAge;
  auto note = [&](rnp_key_handle_t key) -> Status {
    auto facts = keyFacts(key);
    if (!facts) return std::move(facts).error();
    if (facts->validTill > now) staleAt = std::min(staleAt, facts->validTill);
    if (facts->created > now) staleAt = std::min<uint64_t>(staleAt, facts->created);
    auto id = rnp::keyId(key);
    if (!id) return std::move(id).error();
    const auto kid = pgp::keyIdFromHex(*id);
    if (!kid) return {};
    ring.keyIds_.push_back(*kid);
    if (facts->canSign) ring.signingKeyIds_.push_back(*kid);
    return {};
  };
  if (auto st = note(ring.primary()); !st) return std::move(st).error();
  if (auto st = rnp::forEachSubkey(ring.primary(), [&](rnp::Key sub) { return note(sub.get()); });
      !st)
    return std::move(st).error();
  ring.staleAt_ = staleAt;

  auto primaryId = rnp::keyId(ring.primary());
  if (!primaryId) return std::move(primaryId).error();
  if (const auto pid = pgp::keyIdFromHex(*primaryId)) {
    for (const auto& sig : *scan)
      if (sig.info.criticalNotation && sig.info.issuer == *pid) ring.criticalSelfNotation_ = true;
    ring.prefersAes256_ = primarySelfSignatureListsAes256(*scan, *pid);
  }
  return ring;
}

}  // namespace vevuzezu
