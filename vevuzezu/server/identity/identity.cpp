#include "vevuzezu/server/identity/identity.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "vevuzezu/asymcrypt/keycache.hpp"
#include "vevuzezu/asymcrypt/recipients.hpp"
#include "vevuzezu/asymcrypt/sealing_facts.hpp"
#include "vevuzezu/metrics/envelope_metrics.hpp"

namespace vevuzezu::server {
namespace {

// Whether the reply key named inside a request is the key that signed it. Two texts of
// the same key (say, one with more signatures) agree: primary fingerprints are compared.
Status checkReplyKey(std::string_view replyKey, std::string_view signerKey) {
  // An empty reply key names no other key, so it passes here. Identical texts pass without either
  // being parsed.
  if (replyKey.empty() || replyKey == signerKey) return {};
  auto reply = primaryFingerprintOfKeyText(replyKey);
  auto signer = primaryFingerprintOfKeyText(signerKey);
  // Both fingerprints must be readable: if either text fails to parse, the request is refused, as
  // for a mismatch.
  if (reply && signer && *reply == *signer) return {};
  return Error("request refused: its from names another key than the one that signed it");
}

bool sharesKeyId(const std::vector<pgp::KeyId>& a, const std::vector<pgp::KeyId>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const auto& id) { return std::find(b.begin(), b.end(), id) != b.end(); });
}

// Whether the two halves of `pair` work together: a sample sealed to the public key and
// signed by the secret one opens and verifies with them. Both directions of the envelope
// are tried, on the path the requests will take.
Status checkKeyPair(const KeyPair& pair) {
  constexpr std::string_view kSample = "kestosrv key pair check";
  auto sealed = AsymEncryptAndSign(pair.Public, pair.Private, kSample);
  if (!sealed) return Error::wrap("the key pair cannot seal", std::move(sealed).error());
  auto opened = AsymDecryptAndCheck(pair.Private, pair.Public, sealed->Data, sealed->Signature);
  if (!opened)
    return Error::wrap("the secret key and the public key are not one pair",
                       std::move(opened).error());
  if (*opened != kSample) return Error("the secret key and the public key are not one pair");
  return {};
}

}  // namespace

Result<void> Identity::setPreviousKeys(std::vector<KeyPair> pairs) {
  if (pairs.size() > kMaxPreviousKeys)
    return Error(std::to_string(pairs.size()) + " entries, at most " +
                 std::to_string(kMaxPreviousKeys));
  // The current key is not checked here (a damaged one fails every request, as it always
  // has); its key IDs, when it reads, keep a previous entry from shadowing it.
  std::vector<pgp::KeyId> currentIds;
  if (auto ids = keyIdsOfKeyText(ServerKp.Public)) currentIds = std::move(*ids);
  std::vector<std::vector<pgp::KeyId>> previousIds;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string entry = "entry " + std::to_string(i + 1);
    if (auto st = checkKeyPair(pairs[i]); !st) return Error::wrap(entry, std::move(st).error());
    auto ids = keyIdsOfKeyText(pairs[i].Public);
    if (!ids) return Error::wrap(entry, std::move(ids).error());
    if (sharesKeyId(*ids, currentIds))
      return Error(entry + ": the same key as the current one (privatekey, publickey)");
    for (std::size_t j = 0; j < previousIds.size(); ++j) {
      if (sharesKeyId(*ids, previousIds[j]))
        return Error(entry + ": the same key as entry " + std::to_string(j + 1));
    }
    previousIds.push_back(std::move(*ids));
  }
  previousKeys_ = std::move(pairs);
  previousKeyIds_ = std::move(previousIds);
  currentKeyIds_ = std::move(currentIds);
  return {};
}

std::optional<std::size_t> Identity::previousKeyFor(std::string_view encryptedMessage) const {
  if (previousKeys_.empty()) return std::nullopt;
  // The first session key packet naming a key of ours decides; a request naming none is
  // the current key's, which refuses it as it refuses any request not sealed to it.
  for (const auto& id : sessionKeyRecipients(encryptedMessage)) {
    if (std::find(currentKeyIds_.begin(), currentKeyIds_.end(), id) != currentKeyIds_.end())
      return std::nullopt;
    for (std::size_t i = 0; i < previousKeyIds_.size(); ++i) {
      const auto& ids = previousKeyIds_[i];
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) return i;
    }
  }
  return std::nullopt;
}

Result<OpenedRequest> Identity::ProcessInbound(std::string_view message) const {
  return ProcessInbound(message, nullptr);
}

Result<OpenedRequest> Identity::ProcessInbound(std::string_view message,
                                               metrics::EnvelopeRefusal* refusal) const {
  using metrics::EnvelopeRefusal;
  const auto refuse = [refusal](EnvelopeRefusal reason) {
    metrics::envelopeRefusals.add(reason);
    if (refusal != nullptr) *refusal = reason;
  };
  auto received = UnpackReceived(message);
  if (!received) {
    refuse(EnvelopeRefusal::malformed);
    return std::move(received).error();
  }
  // Measured before any signature work: each part of a key costs a verification.
  auto overBounds = [&](std::string_view key) -> std::optional<Error> {
    auto st = checkKeyBounds(key, keyTextLimit_);
    if (st) return std::nullopt;
    refuse(EnvelopeRefusal::keyOverBounds);
    return Error::wrap("request refused", std::move(st).error());
  };
  if (auto refused = overBounds(received->fromPublicKey)) return std::move(*refused);
  const auto previousKey = previousKeyFor(received->encryptedMessage);
  const KeyPair& ours = previousKey ? previousKeys_[*previousKey] : ServerKp;
  auto plaintext =
      AsymDecryptAndCheck(ours.Private, received->fromPublicKey, received->encryptedMessage,
                          received->signature, plaintextLimit_);
  if (!plaintext) {
    refuse(EnvelopeRefusal::notOpened);
    return std::move(plaintext).error();
  }
  auto request = DeserializeToServerMessage(*plaintext);
  if (!request) {
    refuse(EnvelopeRefusal::undecodable);
    return std::move(request).error();
  }
  // The reply key is read to compare it with the signer's, and again to seal the reply.
  if (request->from() != received->fromPublicKey) {
    if (auto refused = overBounds(request->from())) return std::move(*refused);
  }
  if (auto st = checkReplyKey(request->from(), received->fromPublicKey); !st) {
    refuse(EnvelopeRefusal::signerMismatch);
    return std::move(st).error();
  }
  metrics::envelopeOpened.add(previousKey ? metrics::EnvelopeKey::previous
                                          : metrics::EnvelopeKey::current);
  OpenedRequest opened{std::move(*request), 0, {}, previousKey};
  const auto facts = readSealingFacts(received->encryptedMessage, received->signature);
  opened.signedAt = facts.signedAt.value_or(0);
  if (facts.kind == SealingFacts::Kind::encrypted) opened.sealing = facts.digest;
  if (facts.kind == SealingFacts::Kind::unencrypted)
    opened.sealing = plaintextSealingDigest(*plaintext);
  return opened;
}

Result<std::string> Identity::ProcessOutbound(std::string_view peerPublicKey,
                                              const FromServerMessage& msg,
                                              std::optional<std::size_t> previousKey) const {
  if (previousKey && *previousKey >= previousKeys_.size())
    return Error("no previous key " + std::to_string(*previousKey));
  const KeyPair& ours = previousKey ? previousKeys_[*previousKey] : ServerKp;
  auto encoded = SerializeFromServerMessage(msg);
  if (!encoded) return std::move(encoded).error();
  auto sealed = AsymEncryptAndSign(peerPublicKey, ours.Private, *encoded);
  if (!sealed) return std::move(sealed).error();
  return pack(std::move(sealed->Data), std::move(sealed->Signature), ours.Public);
}

Result<Identity::Received> Identity::UnpackReceived(std::string_view message) const {
  PackedServerMessage packed;
  // ParseFromArray takes its length as an int, so a size above 2147483647 must be refused before
  // the cast, which could otherwise yield a negative or shortened length. An empty body passes
  // this test and goes to the parser.
  if (message.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !packed.ParseFromArray(message.data(), static_cast<int>(message.size())))
    return Error("unable to parse PackedServerMessage: invalid wire-format data");
  Received r;
  // The fields are moved out of the parsed message, which is discarded on return, so a large
  // payload is not copied.
  r.fromPublicKey = std::move(*packed.mutable_from());
  r.encryptedMessage = std::move(*packed.mutable_payload());
  r.signature = std::move(*packed.mutable_signature());
  return r;
}

Result<ToServerMessage> Identity::DeserializeToServerMessage(
    std::string_view toServerMessage) const {
  ToServerMessage request;
  // The same int limit as in UnpackReceived, applied to the decrypted octets.
  if (toServerMessage.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !request.ParseFromArray(toServerMessage.data(), static_cast<int>(toServerMessage.size())))
    return Error("unable to parse ToServerMessage: invalid wire-format data");
  return request;
}

Result<std::string> Identity::SerializeFromServerMessage(const FromServerMessage& msg) const {
  std::string out;
  if (!msg.SerializeToString(&out)) return Error("unable to serialize FromServerMessage");
  return out;
}

Result<std::string> Identity::pack(std::string encryptedMessage, std::string signature,
                                   std::string_view publicKey) const {
  PackedServerMessage packed;
  packed.set_from(std::string(publicKey));
  packed.set_payload(std::move(encryptedMessage));
  packed.set_signature(std::move(signature));
  std::string out;
  if (!packed.SerializeToString(&out)) return Error("unable to serialize PackedServerMessage");
  return out;
}

}  // namespace vevuzezu::server
