// libFuzzer target: the native envelope path against the general (RNP) one on the same
// mutated inputs. The native path may decline anything, but whatever it accepts the
// general path must accept too, with the same plaintext, and whatever it refuses itself
// (an in-profile message failing its integrity checks) the general path must refuse too;
// a disagreement of either kind stops the run (__builtin_trap) and leaves the input
// behind as a crash file.
//
// The first input octet chooses what the rest is (its value modulo 4):
//   0  a request body (PackedServerMessage): the payload is decrypted with the server's
//      secret key by both paths, then the signature is checked over the plaintext
//      against the key in `from` by both paths;
//   1  the packet stream inside the encryption (literal, compressed...): the harness
//      encrypts it to the server key with a valid detection code, so mutations reach
//      the literal and compressed-data readers of both paths;
//   2  a detached signature: the next octet is n, then n octets of signed data, then the
//      signature packets, checked against the server's public key by both paths;
//   3  signed data: the harness signs it with the server's secret key (the next octet
//      picks the hash and binary or text type; a text signature covers the data with
//      every bare LF made CR LF), then both paths check that signature. Mutated
//      signatures seldom verify, so this is where the two paths' hashing of the data
//      (text line endings, each hash algorithm) is held to agreement.
// The server key and the seeds in envelope_diff_fuzz_corpus/ come from
// make_diff_seeds.cpp (see there to regenerate them).

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/keycache.hpp"
#include "vevuzezu/asymcrypt/keyring.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/messageops.hpp"
#include "vevuzezu/asymcrypt/native/envelope.hpp"
#include "vevuzezu/asymcrypt/native/key.hpp"
#include "vevuzezu/asymcrypt/native/message.hpp"
#include "vevuzezu/asymcrypt/native/signature.hpp"
#include "vevuzezu/asymcrypt/packets.hpp"
#include "vevuzezu/messages.pb.h"

namespace {

// The plaintext is not bounded on the general path either.
constexpr size_t kNoPlaintextLimit = static_cast<size_t>(-1);

struct ServerKey {
  std::string publicOctets;
  std::string secretOctets;
  std::optional<vevuzezu::pgp::NativeKey> native;  // for encrypting the inner streams
  std::optional<vevuzezu::pgp::NativeKey> signer;  // for signing the data of mode 3
};

const ServerKey& serverKey() {
  static const ServerKey key = [] {
    std::ifstream f(KESTO_FUZZ_SERVER_KEY);
    std::string publicText, secretText;
    std::getline(f, publicText);
    std::getline(f, secretText);
    ServerKey k;
    auto pub = vevuzezu::decodeKeyText(publicText);
    auto sec = vevuzezu::decodeKeyText(secretText);
    if (!pub || !sec) __builtin_trap();
    k.publicOctets = std::move(*pub);
    k.secretOctets = std::move(*sec);
    k.native = vevuzezu::pgp::readNativeKey(k.publicOctets, false, vevuzezu::unixNow());
    // The harness needs the native reader to take the server key, or mode 1 tests nothing.
    if (!k.native || k.native->subkeys.empty()) __builtin_trap();
    k.signer = vevuzezu::pgp::readNativeKey(k.secretOctets, true, vevuzezu::unixNow());
    if (!k.signer || !k.signer->signingKey) __builtin_trap();
    return k;
  }();
  return key;
}

void disagreement() { __builtin_trap(); }

// How often each path accepted, per check: printed at exit, so a run shows that the
// native path was reached at all (a harness whose inputs it always declines proves
// nothing).
struct Tally {
  size_t nativeAccepted = 0;
  size_t nativeRefused = 0;
  size_t generalAccepted = 0;
};
Tally decryptions;
Tally signatures;

void printTallies() {
  std::fprintf(stderr,
               "envelope_diff_fuzz: decryptions accepted native %zu, general %zu, refused by "
               "the native path itself %zu; signatures accepted native %zu, general %zu\n",
               decryptions.nativeAccepted, decryptions.generalAccepted, decryptions.nativeRefused,
               signatures.nativeAccepted, signatures.generalAccepted);
}

// Decrypts with both paths. Returns the plaintext the general path gives (the reference
// for what follows), after checking that a native acceptance matches it and that a
// native refusal is one on the general path too.
std::optional<std::string> decryptBoth(std::string_view message, uint64_t now) {
  using Outcome = vevuzezu::pgp::Decryption::Outcome;
  const auto native =
      vevuzezu::pgp::nativeDecrypt(serverKey().secretOctets, message, kNoPlaintextLimit, now);
  auto ring = vevuzezu::cachedPrivateKeyRing(serverKey().secretOctets);
  if (!ring) __builtin_trap();  // the server key is fixed and good
  auto general = vevuzezu::decryptWithRing(**ring, message);
  if (native.outcome == Outcome::opened && (!general || *general != native.plaintext))
    disagreement();
  if (native.outcome == Outcome::refused && general) disagreement();
  decryptions.nativeAccepted += native.outcome == Outcome::opened ? 1 : 0;
  decryptions.nativeRefused += native.outcome == Outcome::refused ? 1 : 0;
  decryptions.generalAccepted += general ? 1 : 0;
  if (!general) return std::nullopt;
  return std::move(*general);
}

// Checks `signature` over `data` against `pubOctets` with both paths.
void checkSignatureBoth(std::string_view pubOctets, std::string_view data,
                        std::string_view signature, uint64_t now) {
  const bool native = vevuzezu::pgp::nativeSignatureValid(pubOctets, data, signature, now);
  auto ring = vevuzezu::cachedPublicKeyRing(pubOctets);
  const bool general = ring && vevuzezu::checkDetachedSignature(**ring, data, signature);
  if (native && !general) disagreement();
  signatures.nativeAccepted += native ? 1 : 0;
  signatures.generalAccepted += general ? 1 : 0;
}

void requestBody(std::string_view body, uint64_t now) {
  vevuzezu::PackedServerMessage packed;
  if (!packed.ParseFromArray(body.data(), static_cast<int>(body.size()))) return;
  auto plaintext = decryptBoth(packed.payload(), now);
  if (!plaintext) return;
  auto from = vevuzezu::decodeKeyText(packed.from());
  if (!from) return;
  checkSignatureBoth(*from, *plaintext, packed.signature(), now);
}

void innerPackets(std::string_view packets, uint64_t now) {
  const auto& key = serverKey();
  auto message = vevuzezu::pgp::encryptPackets(key.native->subkeys.front(), true, packets,
                                               vevuzezu::pgp::SealingRandom());
  if (!message) __builtin_trap();
  (void)decryptBoth(*message, now);
}

void detachedSignature(std::string_view rest, uint64_t now) {
  if (rest.empty()) return;
  const size_t n = static_cast<uint8_t>(rest[0]);
  rest.remove_prefix(1);
  if (rest.size() < n) return;
  checkSignatureBoth(serverKey().publicOctets, rest.substr(0, n), rest.substr(n), now);
}

// A version 4 Ed25519 signature over `data`, made here so that it is right by
// construction: creation time a minute ago (critical) and issuer key ID.
std::string signedByServer(std::string_view data, uint8_t type, uint8_t hashAlgorithm,
                           uint64_t now) {
  using namespace vevuzezu::pgp;
  const NativeKey& key = *serverKey().signer;
  std::string value;
  appendU32(value, static_cast<uint32_t>(now - 60));
  std::string hashed;
  appendSubpacket(hashed, SubpacketType::creationTime, true, value);
  appendSubpacket(hashed, SubpacketType::issuerKeyId, false,
                  {reinterpret_cast<const char*>(key.id.data()), key.id.size()});
  std::string body;
  body += '\x04';
  body += static_cast<char>(type);
  body += static_cast<char>(kAlgoEddsa);
  body += static_cast<char>(hashAlgorithm);
  appendU16(body, static_cast<uint16_t>(hashed.size()));
  body += hashed;

  auto hash = Digest::create(hashAlgorithm);
  if (!hash) __builtin_trap();
  if (type == 0x01) {
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) hash->update("\r");
      hash->update(data.substr(i, 1));
    }
  } else {
    hash->update(data);
  }
  hashTrailer(*hash, body);
  DigestBytes digest{};
  const size_t digestSize = hash->size();
  hash->finish(digest);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest.data(), digestSize, key.signingKey->octets.data());
  appendU16(body, 0);
  body.append(reinterpret_cast<const char*>(digest.data()), 2);
  appendMpi(body, {reinterpret_cast<const char*>(sig), 32});
  appendMpi(body, {reinterpret_cast<const char*>(sig) + 32, 32});
  std::string out;
  appendPacket(out, PacketTag::signature, body);
  return out;
}

void signedData(std::string_view rest, uint64_t now) {
  if (rest.empty()) return;
  static constexpr uint8_t kHashes[] = {vevuzezu::pgp::kHashSha256,   vevuzezu::pgp::kHashSha384,
                                        vevuzezu::pgp::kHashSha512,   vevuzezu::pgp::kHashSha224,
                                        vevuzezu::pgp::kHashSha3_256, vevuzezu::pgp::kHashSha3_512};
  const auto choice = static_cast<uint8_t>(rest[0]);
  const uint8_t type = choice & 1;
  const uint8_t hash = kHashes[(choice >> 1) % std::size(kHashes)];
  rest.remove_prefix(1);
  checkSignatureBoth(serverKey().publicOctets, rest, signedByServer(rest, type, hash, now), now);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Mutated `from` fields are seldom UTF-8; the runtime would log each one.
  google::protobuf::SetLogHandler(nullptr);
  (void)serverKey();
  std::atexit(printTallies);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint64_t now = vevuzezu::unixNow();
  switch (data[0] % 4) {
    case 0:
      requestBody(rest, now);
      break;
    case 1:
      innerPackets(rest, now);
      break;
    case 2:
      detachedSignature(rest, now);
      break;
    default:
      signedData(rest, now);
      break;
  }
  return 0;
}
