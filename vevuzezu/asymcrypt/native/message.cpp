#include "vevuzezu/asymcrypt/native/message.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <span>

#include "vevuzezu/asymcrypt/cursor.hpp"
#include "vevuzezu/asymcrypt/native/framing.hpp"
#include "vevuzezu/asymcrypt/native/keywrap.hpp"
#include "vevuzezu/asymcrypt/packets.hpp"

namespace vevuzezu::pgp {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kPrefix = kBlock + 2;
constexpr size_t kMdcPacket = 22;  // D3 14 and a SHA-1 digest
constexpr std::string_view kAnonymousSender = "Anonymous Sender    ";
// Bodies are written in pieces of this size, as the general path writes them: the
// receiving side sees the same framing whichever path sealed the reply.
constexpr size_t kPieceBits = 13;
constexpr size_t kPiece = size_t{1} << kPieceBits;

size_t keySize(uint8_t cipher) {
  switch (cipher) {
    case kCipherAes128:
      return 16;
    case kCipherAes192:
      return 24;
    case kCipherAes256:
      return 32;
    default:
      return 0;
  }
}

const EVP_CIPHER* fetchCipher(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

const EVP_CIPHER* cfbCipher(uint8_t cipher) {
  static const EVP_CIPHER* aes128 = fetchCipher("AES-128-CFB");
  static const EVP_CIPHER* aes192 = fetchCipher("AES-192-CFB");
  static const EVP_CIPHER* aes256 = fetchCipher("AES-256-CFB");
  return cipher == kCipherAes128 ? aes128 : cipher == kCipherAes192 ? aes192 : aes256;
}

const EVP_CIPHER* ecbCipher(uint8_t cipher) {
  static const EVP_CIPHER* aes128 = fetchCipher("AES-128-ECB");
  static const EVP_CIPHER* aes192 = fetchCipher("AES-192-ECB");
  static const EVP_CIPHER* aes256 = fetchCipher("AES-256-ECB");
  return cipher == kCipherAes128 ? aes128 : cipher == kCipherAes192 ? aes192 : aes256;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Secret octets on the stack, wiped on every way out.
template <size_t N>
struct Wiped {
  std::array<uint8_t, N> b{};
  ~Wiped() { sodium_memzero(b.data(), b.size()); }
  uint8_t* data() { return b.data(); }
};

// OpenPGP CFB decryption (zero IV, no resynchronisation) of `text` in place, under
// `key` for `cipher`. Each plaintext block is the cipher of the ciphertext block before
// it (of the IV for the first) XORed with its own ciphertext block, so the cipher runs
// over all blocks at once in ECB mode, where the AES instructions take several blocks
// together: OpenSSL's CFB decrypts one block after the other, five to ten times slower
// (1.8 us for a small request, 99 us for 64 KiB). Chunks go from the end to the start, so
// that the ciphertext a chunk needs is not yet overwritten.
bool cfbDecrypt(uint8_t cipher, const uint8_t* key, std::string& text) {
  constexpr size_t kChunk = 2048;  // whole blocks
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), ecbCipher(cipher), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return false;
  auto* t = reinterpret_cast<uint8_t*>(text.data());
  const size_t n = text.size();
  if (n == 0) return true;
  Wiped<kChunk> pad;    // the key stream of one chunk
  Wiped<kChunk> first;  // the IV and the ciphertext before the first chunk's last block
  for (size_t start = (n - 1) / kChunk * kChunk;; start -= kChunk) {
    const size_t len = std::min(kChunk, n - start);
    const size_t whole = (len + kBlock - 1) / kBlock * kBlock;
    const uint8_t* in = t + start - (start == 0 ? 0 : kBlock);
    if (start == 0) {
      std::copy_n(t, whole - kBlock, first.data() + kBlock);  // first.b starts zeroed
      in = first.data();
    }
    int got = 0;
    if (EVP_EncryptUpdate(ctx.get(), pad.data(), &got, in, static_cast<int>(whole)) != 1 ||
        got != static_cast<int>(whole))
      return false;
    for (size_t i = 0; i < len; ++i) t[start + i] ^= pad.b[i];
    if (start == 0) return true;
  }
}

// RFC 6637 key derivation: the key-encryption key for a shared point and the recipient.
bool deriveKek(const uint8_t* shared, const EcdhSubkey& to, uint8_t* kek) {
  auto hash = Digest::create(to.kdfHash);
  if (!hash) return false;
  static constexpr uint8_t kCounter[4] = {0, 0, 0, 1};
  hash->update(kCounter, sizeof kCounter);
  hash->update(shared, 32);
  uint8_t param[1 + 10 + 1 + 4] = {static_cast<uint8_t>(kOidCurve25519.size())};
  std::copy(kOidCurve25519.begin(), kOidCurve25519.end(), param + 1);
  param[11] = kAlgoEcdh;
  param[12] = 3;
  param[13] = 1;
  param[14] = to.kdfHash;
  param[15] = to.kdfCipher;
  hash->update(param, sizeof param);
  hash->update(kAnonymousSender);
  hash->update(to.fingerprint.data(), to.fingerprint.size());
  Wiped<kMaxDigestSize> digest;
  hash->finish(digest.b);
  std::copy_n(digest.data(), keySize(to.kdfCipher), kek);
  return true;
}

// AES key wrap (RFC 3394) in either direction under a key-encryption key for `cipher`;
// false when the unwrapped integrity check fails or a primitive does.
bool keyWrap(bool wrap, uint8_t cipher, const uint8_t* kek, const uint8_t* in, size_t inLen,
             uint8_t* out, size_t& outLen) {
  const std::span<const uint8_t> key(kek, keySize(cipher));
  const std::span<const uint8_t> input(in, inLen);
  outLen = 0;
  if (wrap) {
    if (!aesKeyWrap(key, input, out)) return false;
    outLen = inLen + 8;
    return true;
  }
  if (!aesKeyUnwrap(key, input, out)) return false;
  outLen = inLen - 8;
  return true;
}

// The checksum under the session key: the sum of its octets modulo 65536.
uint16_t keyChecksum(const uint8_t* key, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i < len; ++i) sum += key[i];
  return static_cast<uint16_t>(sum);
}

// Inflates `in` (ZLIB or raw deflate for ZIP) into `out`, at most `limit` octets; the
// stream must end exactly where the input does.
bool inflateAll(std::string_view in, bool zlibHeader, size_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, zlibHeader ? 15 : -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  if (in.size() != z.avail_in) {
    inflateEnd(&z);
    return false;
  }
  int rc = Z_OK;
  char chunk[16384];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof chunk - z.avail_out;
    if (got > limit - out.size()) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(chunk, got);
  }
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

// The contents of the one literal data packet that `packets` must consist of.
std::optional<std::string> literalContents(std::string_view packets, size_t limit) {
  auto p = takePacket(packets);
  if (!p || !packets.empty() || p->tag != PacketTag::literalData) return std::nullopt;
  // Format, file name after its length, date; then the contents.
  Cursor first(p->pieces.front());
  const auto format = first.u8();
  first.field8();
  if (!first.u32() || (format != 'b' && format != 't' && format != 'u')) return std::nullopt;
  const size_t contents = p->size - first.offset();
  if (contents > limit) return std::nullopt;
  std::string out;
  out.reserve(contents);
  out.append(first.rest());
  for (size_t i = 1; i < p->pieces.size(); ++i) out.append(p->pieces[i]);
  return out;
}

// The plaintext packets inside the data packet: a literal, or one compressed packet
// holding a literal.
std::optional<std::string> innerContents(std::string_view packets, size_t limit) {
  std::string_view peek = packets;
  auto p = takePacket(peek);
  if (!p) return std::nullopt;
  if (p->tag == PacketTag::literalData) return literalContents(packets, limit);
  if (p->tag != PacketTag::compressedData || !peek.empty()) return std::nullopt;
  std::string body;
  p->appendTo(body);
  Cursor c(body);
  const auto algorithm = c.u8();
  if (!algorithm) return std::nullopt;
  const std::string_view compressed = c.rest();
  // Room for the literal packet's own header and framing around the contents.
  const size_t framed = limit + 64 + limit / 512 * 5;
  if (algorithm == kCompressionNone) return literalContents(compressed, limit);
  if (algorithm != kCompressionZip && algorithm != kCompressionZlib) return std::nullopt;
  std::string inflated;
  if (!inflateAll(compressed, algorithm == kCompressionZlib, framed, inflated)) return std::nullopt;
  return literalContents(inflated, limit);
}

// Appends a packet whose body is `body`, framed as the general path frames streamed
// bodies: pieces of kPiece octets with partial lengths, then the rest with a final length.
void appendFramed(std::string& out, PacketTag tag, std::string_view body) {
  if (body.size() <= kPiece) {
    appendPacket(out, tag, body);
    return;
  }
  out += static_cast<char>(newFormatOctet(tag));
  while (body.size() > kPiece) {
    out += static_cast<char>(0xE0 | kPieceBits);
    out.append(body.substr(0, kPiece));
    body.remove_prefix(kPiece);
  }
  std::string tail;
  appendPacket(tail, tag, body);
  out.append(tail, 1);  // the final length and the rest, without a second tag octet
}

}  // namespace

Decryption decryptMessage(const NativeKey& key, std::string_view message, size_t maxPlaintext) {
  const Decryption declined;
  std::string_view rest = message;
  auto pkesk = takePacket(rest);
  if (!pkesk || pkesk->tag != PacketTag::publicKeyEncryptedSessionKey) return declined;
  auto data = takePacket(rest);
  if (!data || !rest.empty() || data->tag != PacketTag::symEncryptedIntegrityProtectedData)
    return declined;

  // The session key packet: version 3, a subkey of ours, ECDH, the ephemeral point and
  // the wrapped key, nothing more.
  Cursor s(*pkesk->whole());
  const auto version = s.u8();
  const auto recipient = s.array<8>();
  const auto algorithm = s.u8();
  const auto ephemeral = s.mpi();
  const auto wrapped = s.field8();
  if (!wrapped || !s.atEnd() || version != 3 || algorithm != kAlgoEcdh ||
      ephemeral->bits != kPointBits)
    return declined;
  Cursor point(ephemeral->magnitude);
  const auto prefix = point.u8();
  const auto x = point.take(32);  // the X25519 point
  if (!x || prefix != kPointPrefix) return declined;
  const size_t wrappedLen = wrapped->size();
  if (wrappedLen < 24 || wrappedLen % 8 != 0 || wrappedLen > 48) return declined;
  const auto* ephemeralPoint = reinterpret_cast<const uint8_t*>(x->data());
  const auto* wrappedKey = reinterpret_cast<const uint8_t*>(wrapped->data());
  const EcdhSubkey* sub = nullptr;
  for (const auto& k : key.subkeys)
    if (k.scalar && k.id == *recipient) sub = &k;
  if (sub == nullptr || (sub->flags & (kFlagEncryptCommunications | kFlagEncryptStorage)) == 0)
    return declined;

  Wiped<32> shared;
  if (crypto_scalarmult(shared.data(), sub->scalar->octets.data(), ephemeralPoint) != 0)
    return declined;
  Wiped<32> kek;
  if (!deriveKek(shared.data(), *sub, kek.data())) return declined;
  Wiped<48> unwrapped;
  size_t mLen = 0;
  if (!keyWrap(false, sub->kdfCipher, kek.data(), wrappedKey, wrappedLen, unwrapped.data(), mLen) ||
      mLen + 8 != wrappedLen)
    return declined;
  const uint8_t cipher = unwrapped.b[0];
  const size_t keyLen = keySize(cipher);
  const size_t unpadded = 1 + keyLen + 2;
  const size_t pad = 8 - unpadded % 8;
  if (keyLen == 0 || mLen != unpadded + pad) return declined;
  // Padding and checksum are judged together, without branching on the key's octets.
  unsigned keyDiff = 0;
  for (size_t i = unpadded; i < mLen; ++i) keyDiff |= unwrapped.b[i] ^ static_cast<unsigned>(pad);
  const unsigned sum =
      static_cast<unsigned>(unwrapped.b[1 + keyLen] << 8 | unwrapped.b[2 + keyLen]);
  keyDiff |= keyChecksum(unwrapped.data() + 1, keyLen) ^ sum;
  if (keyDiff != 0) return declined;

  // The data packet: version 1, then CFB with a zero IV over prefix, packets and MDC.
  if (data->size < 1 + kPrefix + 2 + kMdcPacket || Cursor(data->pieces.front()).u8() != 1)
    return declined;
  const size_t n = data->size - 1;
  std::string plain;
  plain.reserve(n);
  for (size_t i = 0; i < data->pieces.size(); ++i)
    plain.append(data->pieces[i].substr(i == 0 ? 1 : 0));
  if (!cfbDecrypt(cipher, unwrapped.data() + 1, plain)) return declined;
  // The quick check of the prefix and the detection code are judged as one, after both
  // are computed: a failed quick check alone tells an attacker nothing, not even by time.
  const auto* p = reinterpret_cast<const uint8_t*>(plain.data());
  unsigned diff = (p[kBlock - 2] ^ p[kBlock]) | (p[kBlock - 1] ^ p[kBlock + 1]);
  diff |= (p[n - 22] ^ 0xD3u) | (p[n - 21] ^ 0x14u);
  auto sha1 = Digest::create(kHashSha1);
  if (!sha1) return declined;
  sha1->update(p, n - 20);
  DigestBytes mdc{};
  sha1->finish(mdc);
  diff |= static_cast<unsigned>(sodium_memcmp(mdc.data(), p + n - 20, 20) != 0);
  if (diff != 0) return Decryption{Decryption::Outcome::refused, {}};

  auto contents = innerContents(std::string_view(plain).substr(kPrefix, n - kPrefix - kMdcPacket),
                                maxPlaintext);
  if (!contents) return declined;
  return Decryption{Decryption::Outcome::opened, std::move(*contents)};
}

std::optional<std::string> encryptMessage(const EcdhSubkey& subkey, bool aes256,
                                          std::string_view data, uint32_t date,
                                          const SealingRandom& random) {
  std::string literal;
  literal.reserve(6 + data.size());
  literal += "b";
  literal += '\0';
  appendU32(literal, date);
  literal.append(data);
  std::string packets;
  packets.reserve(literal.size() + 16 + literal.size() / kPiece * 2);
  appendFramed(packets, PacketTag::literalData, literal);
  return encryptPackets(subkey, aes256, packets, random);
}

std::optional<std::string> encryptPackets(const EcdhSubkey& subkey, bool aes256,
                                          std::string_view packets, const SealingRandom& random) {
  if (sodium_init() < 0) return std::nullopt;
  const uint8_t cipher = aes256 ? kCipherAes256 : kCipherAes128;
  const size_t keyLen = keySize(cipher);

  // The session key, wrapped for the subkey with an ephemeral X25519 key.
  Wiped<48> m;
  m.b[0] = cipher;
  std::copy_n(random.sessionKey().begin(), keyLen, m.data() + 1);
  const uint16_t sum = keyChecksum(m.data() + 1, keyLen);
  m.b[1 + keyLen] = static_cast<uint8_t>(sum >> 8);
  m.b[2 + keyLen] = static_cast<uint8_t>(sum);
  const size_t unpadded = 1 + keyLen + 2;
  const size_t pad = 8 - unpadded % 8;
  std::fill_n(m.data() + unpadded, pad, static_cast<uint8_t>(pad));
  const size_t mLen = unpadded + pad;

  const uint8_t* ephemeral = random.ephemeral().data();
  Point ephemeralPoint{};
  Wiped<32> shared;
  Wiped<32> kek;
  if (crypto_scalarmult_base(ephemeralPoint.data(), ephemeral) != 0 ||
      crypto_scalarmult(shared.data(), ephemeral, subkey.point.data()) != 0 ||
      !deriveKek(shared.data(), subkey, kek.data()))
    return std::nullopt;
  uint8_t wrapped[56];
  size_t wrappedLen = 0;
  if (!keyWrap(true, subkey.kdfCipher, kek.data(), m.data(), mLen, wrapped, wrappedLen))
    return std::nullopt;

  std::string pkesk;
  pkesk += '\x03';
  pkesk.append(reinterpret_cast<const char*>(subkey.id.data()), subkey.id.size());
  pkesk += static_cast<char>(kAlgoEcdh);
  pkesk += "\x01\x07\x40";
  pkesk.append(reinterpret_cast<const char*>(ephemeralPoint.data()), ephemeralPoint.size());
  pkesk += static_cast<char>(wrappedLen);
  pkesk.append(reinterpret_cast<const char*>(wrapped), wrappedLen);

  // Plaintext of the data packet: random prefix with its check octets, the packets, the
  // modification detection code.
  std::string plain;
  plain.reserve(kPrefix + packets.size() + kMdcPacket);
  plain.resize(kPrefix);
  std::copy(random.prefix().begin(), random.prefix().end(), plain.begin());
  plain[kBlock] = plain[kBlock - 2];
  plain[kBlock + 1] = plain[kBlock - 1];
  plain.append(packets);
  plain += "\xD3\x14";
  auto sha1 = Digest::create(kHashSha1);
  if (!sha1) return std::nullopt;
  sha1->update(plain);
  DigestBytes mdc{};
  sha1->finish(mdc);
  plain.append(reinterpret_cast<const char*>(mdc.data()), 20);

  std::string body(1 + plain.size(), '\x01');
  {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    static constexpr uint8_t kZeroIv[kBlock] = {};
    int got = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), cfbCipher(cipher), nullptr, m.data() + 1, kZeroIv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(body.data()) + 1, &got,
                          reinterpret_cast<const uint8_t*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
      return std::nullopt;
  }
  std::string out;
  out.reserve(pkesk.size() + body.size() + 16 + body.size() / kPiece * 2);
  appendPacket(out, PacketTag::publicKeyEncryptedSessionKey, pkesk);
  appendFramed(out, PacketTag::symEncryptedIntegrityProtectedData, body);
  return out;
}

}  // namespace vevuzezu::pgp
