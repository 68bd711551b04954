#pragma once
// The server's own record and the request envelope: every request reaches the router
// only through ProcessInbound, every response leaves only through ProcessOutbound.
//
// One Identity exists per process, built before the listener opens and only read
// afterwards, so request threads call its operations concurrently without a lock (the
// OpenPGP work keeps its parsed keys per thread).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/key_bounds.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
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
};

class Identity {
 public:
  std::string ServerName;
  std::string ServerDesc;
  KeyPair ServerKp;
  std::string Status;
  std::string OwnerName;
  std::string OwnerPublicKey;
  std::vector<std::string> ArchiveClients;
  std::vector<ServerCard> KnownServers;
  ::vevuzezu::server::VideoServer VideoServer;

  // The three fields of a received envelope.
  struct Received {
    std::string fromPublicKey;
    std::string encryptedMessage;
    std::string signature;
  };

  // Opens a request body: unpacks the envelope, decrypts its payload with our secret key,
  // requires the detached signature to verify against the key in the envelope's `from`
  // and decodes the plaintext. A request whose own `from` names a key other than the
  // signer's is refused too: the response goes to that key, and only the signer may
  // choose who reads it. Before either key is read, each is measured against the key
  // bounds (key_bounds.hpp, with the key text limit below) and a key beyond them refuses
  // the request (code limitExceeded); so sealing the reply for the request's `from`
  // reads no more than opening it did. Failures of the OpenPGP step and the refusals are
  // also written to standard output, one line each.
  Result<OpenedRequest> ProcessInbound(std::string_view message) const;
  // The same; on failure, `refusal` (when not null) names the step that refused it, as the
  // refusal counters do.
  Result<OpenedRequest> ProcessInbound(std::string_view message,
                                       metrics::EnvelopeRefusal* refusal) const;

  // Seals a response for `peerPublicKey` (key text): serializes `msg`, encrypts it to the
  // peer, signs it with our key and packs it with our public key text. An OpenPGP
  // failure is also written to standard output.
  Result<std::string> ProcessOutbound(std::string_view peerPublicKey,
                                      const FromServerMessage& msg) const;

  // The steps of the two pipelines.
  Result<Received> UnpackReceived(std::string_view message) const;
  Result<std::string> AsymDecryptMessage(std::string_view ClientPublicKey, std::string_view Message,
                                         std::string_view Signature) const;
  Result<ToServerMessage> DeserializeToServerMessage(std::string_view toServerMessage) const;
  Result<std::string> SerializeFromServerMessage(const FromServerMessage& msg) const;
  Result<EncryptedMessage> AsymEncryptMessage(std::string_view peerPublicKey,
                                              std::string_view Message) const;
  Result<std::string> PackForSending(std::string_view encryptedMessage,
                                     std::string_view signature) const;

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

  // PackForSending on octets the caller gives up, so the reply is not copied again.
  Result<std::string> pack(std::string encryptedMessage, std::string signature) const;
};

}  // namespace vevuzezu::server
