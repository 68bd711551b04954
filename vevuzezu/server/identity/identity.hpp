#pragma once
// The server's own record and the request envelope: every request reaches the router
// only through ProcessInbound, every response leaves only through ProcessOutbound.
//
// One Identity exists per process, built before the listener opens and only read
// afterwards, so request threads call its operations concurrently without a lock (the
// OpenPGP work keeps its parsed keys per thread).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/key_bounds.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/messages.pb.h"
#include "vevuzezu/metrics/envelope_metrics.hpp"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/videoserver/videoserver.hpp"

namespace vevuzezu::server {

// A request that opened: what it asks, and what identifies its sealing (for refusing a
// second arrival of the same sealed request; see sealing_facts.hpp).
struct OpenedRequest {
  ToServerMessage message;
  // When its signature says it was made, Unix seconds; 0 when no signature packet says.
  std::int64_t signedAt = 0;
  // 16 octets fixed by the sender; empty when the envelope's framing could not be
  // followed (such a request cannot be told apart from a re-encoded copy).
  std::string sealing;
  // The server key pair that opened it, which its reply is sealed with: nullopt for the
  // current one (ServerKp), else an index into Identity::previousKeys().
  std::optional<std::size_t> previousKey;
};

class Identity {
 public:
  std::string ServerName;
  std::string ServerDesc;
  KeyPair ServerKp;
  ::vevuzezu::server::VideoServer VideoServer;

  // The three fields of a received envelope.
  struct Received {
    std::string fromPublicKey;
    std::string encryptedMessage;
    std::string signature;
  };

  // Opens a request body: unpacks the envelope, decrypts its payload with our secret key
  // (the current one, or the previous one it was sealed to: see setPreviousKeys),
  // requires the detached signature to verify against the key in the envelope's `from`
  // and decodes the plaintext. A request whose own `from` names a key other than the
  // signer's is refused too: the response goes to that key, and only the signer may
  // choose who reads it. Before either key is read, each is measured against the key
  // bounds (key_bounds.hpp, with the key text limit below) and a key beyond them refuses
  // the request (code limitExceeded); so sealing the reply for the request's `from`
  // reads no more than opening it did. Nothing is written here: the caller reports a
  // refusal, once (the message endpoint logs a warning naming its reason and the text).
  Result<OpenedRequest> ProcessInbound(std::string_view message) const;
  // The same; on failure, `refusal` (when not null) names the step that refused it, as the
  // refusal counters do.
  Result<OpenedRequest> ProcessInbound(std::string_view message,
                                       metrics::EnvelopeRefusal* refusal) const;

  // Seals a response for `peerPublicKey` (key text): serializes `msg`, encrypts it to the
  // peer, signs it with our key and packs it with our public key text. With
  // `previousKey` (an opened request's), that earlier pair signs it and its public key
  // text goes into the envelope instead: the client verifies the reply against the key
  // it sealed its request to. A failure is returned, not written: the caller logs it.
  Result<std::string> ProcessOutbound(std::string_view peerPublicKey, const FromServerMessage& msg,
                                      std::optional<std::size_t> previousKey = std::nullopt) const;

  // Key change. Earlier key pairs that requests are still opened with, beside ServerKp,
  // until every client has fetched the new public key. A request is opened with the pair
  // that its session key packets name by key ID; one that names the current key, or none
  // of these pairs, is opened with ServerKp, exactly as without previous keys. So a
  // request sealed to a key that is neither is refused as before, and `/id` and
  // everything else about the server stay on ServerKp.
  //
  // Each pair is checked before any is taken: a sample sealed to its public key and
  // signed by its secret key must open and verify with the same two keys, and its key IDs
  // may be neither the current key's nor an earlier entry's. The error names the entry,
  // counted from 1, and holds no key material. At most kMaxPreviousKeys. Set after
  // ServerKp and before serving, like the fields above; on error nothing changes.
  Result<void> setPreviousKeys(std::vector<KeyPair> pairs);
  const std::vector<KeyPair>& previousKeys() const { return previousKeys_; }
  static constexpr std::size_t kMaxPreviousKeys = 8;

  // The decoding steps of the two pipelines. Their OpenPGP step is AsymDecryptAndCheck or
  // AsymEncryptAndSign with the key pair the request was sealed to (asymcrypt.hpp).
  Result<Received> UnpackReceived(std::string_view message) const;
  Result<ToServerMessage> DeserializeToServerMessage(std::string_view toServerMessage) const;
  Result<std::string> SerializeFromServerMessage(const FromServerMessage& msg) const;

  // The most octets a request's plaintext may hold once decrypted and decompressed; a
  // larger one is refused like an envelope that does not open, without being held whole.
  // Set before serving, like the fields above.
  void setPlaintextLimit(size_t limit) { plaintextLimit_ = limit; }
  size_t plaintextLimit() const { return plaintextLimit_; }
  static constexpr size_t kDefaultPlaintextLimit = size_t{64} << 20;

  // The most octets of key text a request's keys may have (see ProcessInbound). Set
  // before serving, like the fields above.
  void setKeyTextLimit(size_t limit) { keyTextLimit_ = limit; }
  size_t keyTextLimit() const { return keyTextLimit_; }

 private:
  size_t plaintextLimit_ = kDefaultPlaintextLimit;
  size_t keyTextLimit_ = kDefaultKeyTextLimit;
  std::vector<KeyPair> previousKeys_;
  std::vector<std::vector<pgp::KeyId>> previousKeyIds_;  // one list per previous pair
  std::vector<pgp::KeyId> currentKeyIds_;  // empty when ServerKp's public key is unreadable

  // The previous pair that `encryptedMessage` is for (see setPreviousKeys); nullopt for
  // the current one.
  std::optional<std::size_t> previousKeyFor(std::string_view encryptedMessage) const;

  // Packs a sealed reply into its envelope, taking the octets so that the reply is not
  // copied again, with `publicKey` (ours, current or previous) as the envelope's `from`.
  Result<std::string> pack(std::string encryptedMessage, std::string signature,
                           std::string_view publicKey) const;
};

}  // namespace vevuzezu::server
