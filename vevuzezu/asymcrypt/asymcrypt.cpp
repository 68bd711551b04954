#include "vevuzezu/asymcrypt/asymcrypt.hpp"

#include <sodium.h>

#include <chrono>

#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/messageops.hpp"

namespace vevuzezu {
namespace {

// Decoded key octets that are wiped when they go out of scope: the secret key's copy must
// not outlive the operation that needed it.
class WipedOctets {
 public:
  explicit WipedOctets(std::string octets) : octets_(std::move(octets)) {}
  ~WipedOctets() { sodium_memzero(octets_.data(), octets_.size()); }
  // A copy would be a second buffer of key octets. Deleting these also leaves the class without a
  // move, so the octets stay with the scope that owns them.
  WipedOctets(const WipedOctets&) = delete;
  WipedOctets& operator=(const WipedOctets&) = delete;
  // Valid only while this object lives; the octets are zeroed when it goes.
  std::string_view view() const { return octets_; }

 private:
  std::string octets_;
};

// Seconds since the epoch fit 32 unsigned bits until the year 2106, then wrap.
uint32_t nowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

Result<EncryptedMessage> AsymEncryptAndSign(std::string_view PublicEncryptionKey,
                                            std::string_view PrivateSignatureKey,
                                            std::string_view data) {
  constexpr std::string_view kDecodeFailed = "Message encryption and sign b64 failed";
  // The peer's key text is the request's: unreadable is its fault, told by the code.
  auto pub = decodeKeyText(PublicEncryptionKey);
  if (!pub) return Error::wrap(kDecodeFailed, Error(ErrorCode::unusableKey, pub.error().what()));
  auto privDecoded = decodeKeyText(PrivateSignatureKey);
  if (!privDecoded) return Error::wrap(kDecodeFailed, std::move(privDecoded).error());
  WipedOctets priv(std::move(*privDecoded));

  auto sealed = encryptAndSignMessage(*pub, priv.view(), PlainMessage{data, nowSeconds()});
  if (!sealed) return Error::wrap("Message encryption failed", std::move(sealed).error());
  return sealed;
}

Result<std::string> AsymDecryptAndCheck(std::string_view MyPrivateEncryptionKey,
                                        std::string_view MyContactPublicKey, std::string_view data,
                                        std::string_view Signature, size_t maxPlaintext) {
  constexpr std::string_view kDecodeFailed = "Message decryption and sign b64 failed";
  auto privDecoded = decodeKeyText(MyPrivateEncryptionKey);
  if (!privDecoded) return Error::wrap(kDecodeFailed, std::move(privDecoded).error());
  // Held before the public key is decoded, so the early return below wipes it too.
  WipedOctets priv(std::move(*privDecoded));
  auto pub = decodeKeyText(MyContactPublicKey);
  if (!pub) return Error::wrap(kDecodeFailed, std::move(pub).error());

  // The inputs are views of the caller's buffers, only read: no copy is needed.
  auto plaintext = decryptAndCheckMessage(*pub, priv.view(), data, Signature, maxPlaintext);
  // Failed decryption and a failed signature check share this prefix; only the wrapped cause
  // differs, and neither hands out plaintext.
  if (!plaintext)
    return Error::wrap("Message decryption and sign failed", std::move(plaintext).error());
  return plaintext;
}

}  // namespace vevuzezu
