#include "vevuzezu/server/identity/identity.hpp"

#include <cstdio>
#include <limits>
#include <optional>

#include "vevuzezu/asymcrypt/keycache.hpp"
#include "vevuzezu/asymcrypt/sealing_facts.hpp"
#include "vevuzezu/metrics/envelope_metrics.hpp"

namespace vevuzezu::server {
namespace {

// One line on standard output, written with a single call so that lines of concurrent
// requests do not interleave.
void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Whether the reply key named inside a request is the key that signed it. Two texts of
// the same key (say, one with more signatures) agree: primary fingerprints are compared.
Status checkReplyKey(std::string_view replyKey, std::string_view signerKey) {
  if (replyKey.empty() || replyKey == signerKey) return {};
  auto reply = primaryFingerprintOfKeyText(replyKey);
  auto signer = primaryFingerprintOfKeyText(signerKey);
  if (reply && signer && *reply == *signer) return {};
  return Error("request refused: its from names another key than the one that signed it");
}

}  // namespace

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
    Error refused = Error::wrap("request refused", std::move(st).error());
    printLine(refused.what());
    return refused;
  };
  if (auto refused = overBounds(received->fromPublicKey)) return std::move(*refused);
  auto plaintext =
      AsymDecryptMessage(received->fromPublicKey, received->encryptedMessage, received->signature);
  if (!plaintext) {
    refuse(EnvelopeRefusal::notOpened);
    printLine(plaintext.error().what());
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
    printLine(st.error().what());
    return std::move(st).error();
  }
  OpenedRequest opened{std::move(*request), 0, {}};
  const auto facts = readSealingFacts(received->encryptedMessage, received->signature);
  opened.signedAt = facts.signedAt.value_or(0);
  if (facts.kind == SealingFacts::Kind::encrypted) opened.sealing = facts.digest;
  if (facts.kind == SealingFacts::Kind::unencrypted)
    opened.sealing = plaintextSealingDigest(*plaintext);
  return opened;
}

Result<std::string> Identity::ProcessOutbound(std::string_view peerPublicKey,
                                              const FromServerMessage& msg) const {
  auto encoded = SerializeFromServerMessage(msg);
  if (!encoded) return std::move(encoded).error();
  auto sealed = AsymEncryptMessage(peerPublicKey, *encoded);
  if (!sealed) {
    printLine(sealed.error().what());
    return std::move(sealed).error();
  }
  return pack(std::move(sealed->Data), std::move(sealed->Signature));
}

Result<Identity::Received> Identity::UnpackReceived(std::string_view message) const {
  PackedServerMessage packed;
  if (message.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !packed.ParseFromArray(message.data(), static_cast<int>(message.size())))
    return Error("unable to parse PackedServerMessage: invalid wire-format data");
  Received r;
  r.fromPublicKey = std::move(*packed.mutable_from());
  r.encryptedMessage = std::move(*packed.mutable_payload());
  r.signature = std::move(*packed.mutable_signature());
  return r;
}

Result<std::string> Identity::AsymDecryptMessage(std::string_view ClientPublicKey,
                                                 std::string_view Message,
                                                 std::string_view Signature) const {
  return AsymDecryptAndCheck(ServerKp.Private, ClientPublicKey, Message, Signature,
                             plaintextLimit_);
}

Result<ToServerMessage> Identity::DeserializeToServerMessage(
    std::string_view toServerMessage) const {
  ToServerMessage request;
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

Result<EncryptedMessage> Identity::AsymEncryptMessage(std::string_view peerPublicKey,
                                                      std::string_view Message) const {
  return AsymEncryptAndSign(peerPublicKey, ServerKp.Private, Message);
}

Result<std::string> Identity::PackForSending(std::string_view encryptedMessage,
                                             std::string_view signature) const {
  return pack(std::string(encryptedMessage), std::string(signature));
}

Result<std::string> Identity::pack(std::string encryptedMessage, std::string signature) const {
  PackedServerMessage packed;
  packed.set_from(ServerKp.Public);
  packed.set_payload(std::move(encryptedMessage));
  packed.set_signature(std::move(signature));
  std::string out;
  if (!packed.SerializeToString(&out)) return Error("unable to serialize PackedServerMessage");
  return out;
}

}  // namespace vevuzezu::server
