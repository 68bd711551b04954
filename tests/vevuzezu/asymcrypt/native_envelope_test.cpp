// The native envelope path: what it writes as independent readers (Sequoia, OpenSSL and a
// packet reader of this file) see it, framed as the general path frames it; the cases it
// leaves to the general path answered as that path answers them; and every single-bit
// change of a sealed request refused on both paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <chrono>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/openpgp_tools.hpp"
#include "tests/vevuzezu/asymcrypt/key_packet_reader.hpp"
#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keycache.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/messageops.hpp"
#include "vevuzezu/asymcrypt/native/envelope.hpp"
#include "vevuzezu/asymcrypt/native/keywrap.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

namespace vevuzezu {
namespace {

using kesto::test::generateKey;
using kesto::test::KeyOptions;
using kesto::test::OpenPgpHome;
using kesto::test::TestKey;
using pgp::OpenPgpPath;

constexpr std::string_view kDecryptRefused =
    "Message decryption and sign failed: openpgp: unable to decrypt message";
constexpr std::string_view kSignatureRefused =
    "Message decryption and sign failed: openpgp: unable to check message signature";

uint64_t now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string decoded(std::string_view text) {
  auto octets = decodeKeyText(text);
  EXPECT_TRUE(octets.ok());
  return octets ? *octets : std::string();
}

struct Pair {
  std::string publicText, secretText, publicOctets, secretOctets;
};

Pair newPair() {
  auto kp = NewKeyPair();
  EXPECT_TRUE(kp.ok());
  if (!kp) return {};
  return {kp->Public, kp->Private, decoded(kp->Public), decoded(kp->Private)};
}

// Keys of this system's own profile, made once: generating is the slow part.
const Pair& server() {
  static const Pair p = newPair();
  return p;
}
const Pair& client() {
  static const Pair p = newPair();
  return p;
}

// Runs the rest of a scope on one path; automatic again afterwards, with no judged key or ring
// carried over from the other path.
class OnPath {
 public:
  explicit OnPath(OpenPgpPath path) {
    dropCachedKeyRings();
    pgp::setOpenPgpPath(path);
  }
  ~OnPath() {
    pgp::setOpenPgpPath(OpenPgpPath::automatic);
    dropCachedKeyRings();
  }
  OnPath(const OnPath&) = delete;
  OnPath& operator=(const OnPath&) = delete;
};

constexpr OpenPgpPath kPaths[] = {OpenPgpPath::automatic, OpenPgpPath::general};

const char* pathName(OpenPgpPath p) { return p == OpenPgpPath::automatic ? "auto" : "general"; }

// AsymDecryptAndCheck's answer, on the path set, as one comparable text.
std::string opened(std::string_view secretText, std::string_view publicText, std::string_view data,
                   std::string_view signature) {
  auto r = AsymDecryptAndCheck(secretText, publicText, data, signature);
  return r ? "plaintext " + *r : "error " + r.error().what();
}

// ---- A packet reader of this file, for framing: new-format headers only (both paths
// write them), partial body lengths kept as they came.

struct Framed {
  int tag = 0;
  std::vector<std::string> lengths;  // "p8192" for a partial piece, "300" for the last
  std::string body;
  size_t bodyOffset = 0;  // where the body starts in the input, when it came whole
};

std::optional<std::vector<Framed>> readFramed(std::string_view in) {
  std::vector<Framed> out;
  size_t pos = 0;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  while (pos < in.size()) {
    if ((u8(pos) & 0xC0) != 0xC0) return std::nullopt;
    Framed p;
    p.tag = u8(pos++) & 0x3F;
    for (;;) {
      if (pos >= in.size()) return std::nullopt;
      const uint8_t first = u8(pos++);
      size_t len = 0;
      bool partial = false;
      if (first < 192) {
        len = first;
      } else if (first < 224) {
        if (pos >= in.size()) return std::nullopt;
        len = (size_t{first} - 192) * 256 + u8(pos++) + 192;
      } else if (first < 255) {
        len = size_t{1} << (first & 0x1F);
        partial = true;
      } else {
        if (pos + 4 > in.size()) return std::nullopt;
        len = size_t{u8(pos)} << 24 | size_t{u8(pos + 1)} << 16 | size_t{u8(pos + 2)} << 8 |
              u8(pos + 3);
        pos += 4;
      }
      if (len > in.size() - pos) return std::nullopt;
      if (p.lengths.empty()) p.bodyOffset = pos;
      p.lengths.push_back((partial ? "p" : "") + std::to_string(len));
      p.body.append(in.substr(pos, len));
      pos += len;
      if (!partial) break;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string framing(const std::vector<Framed>& packets) {
  std::string s;
  for (const auto& p : packets) {
    s += "tag " + std::to_string(p.tag) + ":";
    for (const auto& l : p.lengths) s += " " + l;
    s += "; ";
  }
  return s;
}

// The session key of `message` as Sequoia finds it with `secretOctets`, and the line in
// which Sequoia names the cipher.
struct SessionKey {
  std::string hex;
  std::string cipherLine;
};

SessionKey sessionKeyBySequoia(const OpenPgpHome& home, std::string_view secretOctets,
                               std::string_view message) {
  const auto key = home.write("recipient.pgp", secretOctets);
  const auto msg = home.write("message.pgp", message);
  auto r = home.sq(
      {"--force", "decrypt", "--recipient-key", key, "--dump-session-key", "-o", "/dev/null", msg});
  EXPECT_EQ(r.status, 0) << r.err;
  SessionKey sk;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Session key: ")) sk.hex = line.substr(13);
    if (line.starts_with("Encrypted using ")) sk.cipherLine = line;
  }
  return sk;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The packets inside a version 1 integrity-protected data packet, decrypted with OpenSSL
// under `sessionKey` (AES in OpenPGP CFB: a zero IV over the whole body, no resync), its
// random prefix and detection code packet taken off. Empty when the prefix check fails.
std::string innerPackets(std::string_view seipdBody, std::string_view sessionKey) {
  const EVP_CIPHER* cipher = sessionKey.size() == 32 ? EVP_aes_256_cfb128() : EVP_aes_128_cfb128();
  std::string plain(seipdBody.size() - 1, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  static const unsigned char kZeroIv[16] = {};
  int n = 0;
  EVP_DecryptInit_ex(ctx, cipher, nullptr,
                     reinterpret_cast<const unsigned char*>(sessionKey.data()), kZeroIv);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                    reinterpret_cast<const unsigned char*>(seipdBody.data()) + 1,
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  if (plain.size() < 18 + 22 || plain[14] != plain[16] || plain[15] != plain[17]) return {};
  EXPECT_EQ(plain.substr(plain.size() - 22, 2), "\xD3\x14");
  return plain.substr(18, plain.size() - 18 - 22);
}

// ---- Single-bit changes

// A sealed request: every bit of its encrypted data (the integrity-protected packet's
// body), of its signature's hashed area and of the signature values R and S, flipped one
// at a time, must be refused on both paths with the text of the step that fails.
TEST(NativeEnvelopeBitScan, EverySingleBitChangeIsRefusedOnBothPaths) {
  const std::string request =
      "\x0A\x07"
      "bitscan\x12\x05"
      "hello";
  auto sealed = AsymEncryptAndSign(server().publicText, client().secretText, request);
  ASSERT_TRUE(sealed.ok()) << sealed.error().what();
  ASSERT_EQ(opened(server().secretText, client().publicText, sealed->Data, sealed->Signature),
            "plaintext " + request);

  auto data = readFramed(sealed->Data);
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->size(), 2u);
  ASSERT_EQ((*data)[0].tag, 1);
  const Framed& seipd = (*data)[1];
  ASSERT_EQ(seipd.tag, 18);
  ASSERT_EQ(seipd.lengths.size(), 1u) << "a short request comes in one piece";

  auto sigPackets = readFramed(sealed->Signature);
  ASSERT_TRUE(sigPackets.has_value());
  ASSERT_EQ(sigPackets->size(), 1u);
  const std::string& sig = (*sigPackets)[0].body;
  const size_t sigStart = (*sigPackets)[0].bodyOffset;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(sig[i]); };
  const size_t hashedLen = size_t{u8(4)} << 8 | u8(5);
  const size_t unhashedAt = 6 + hashedLen;
  const size_t unhashedLen = size_t{u8(unhashedAt)} << 8 | u8(unhashedAt + 1);
  const size_t rAt = unhashedAt + 2 + unhashedLen + 2;  // after the two left octets
  const size_t rLen = ((size_t{u8(rAt)} << 8 | u8(rAt + 1)) + 7) / 8;
  const size_t sAt = rAt + 2 + rLen;
  const size_t sLen = ((size_t{u8(sAt)} << 8 | u8(sAt + 1)) + 7) / 8;
  ASSERT_EQ(sAt + 2 + sLen, sig.size());

  struct Region {
    const char* name;
    bool inSignature;
    size_t begin, end;  // octets of the data or the signature
    std::string_view refusal;
  };
  const Region regions[] = {
      {"encrypted data", false, seipd.bodyOffset, seipd.bodyOffset + seipd.body.size(),
       kDecryptRefused},
      {"hashed area", true, sigStart + 6, sigStart + 6 + hashedLen, kSignatureRefused},
      {"R", true, sigStart + rAt + 2, sigStart + rAt + 2 + rLen, kSignatureRefused},
      {"S", true, sigStart + sAt + 2, sigStart + sAt + 2 + sLen, kSignatureRefused},
  };
  for (auto path : kPaths) {
    OnPath on(path);
    std::vector<std::string> notRefused;
    for (const auto& region : regions) {
      for (size_t i = region.begin; i < region.end; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
          std::string d = sealed->Data, s = sealed->Signature;
          (region.inSignature ? s : d)[i] ^= static_cast<char>(1 << bit);
          const auto got = opened(server().secretText, client().publicText, d, s);
          if (got != "error " + std::string(region.refusal))
            notRefused.push_back(std::string(region.name) + " octet " + std::to_string(i) +
                                 " bit " + std::to_string(bit) + ": " + got);
        }
      }
    }
    EXPECT_THAT(notRefused, ::testing::IsEmpty()) << pathName(path);
  }
}

// ---- Wire forms

// What the native path writes for a request to a key of our own profile: Sequoia reads a
// version 3 session key packet for the ECDH subkey, version 1 integrity-protected data
// under AES-256 with a good detection code, and inside one binary literal with an empty
// name and the given date; the outer and inner framing matches the general path's packet
// for packet, piece for piece, for sizes on both sides of a piece.
TEST(NativeEnvelopeWire, EncryptedMessageAsSequoiaReadsItFramedAsTheGeneralPathFramesIt) {
  OpenPgpHome home;
  const uint32_t date = 1'700'000'000;
  for (size_t size : {size_t{0}, size_t{300}, size_t{8187}, size_t{8192}, size_t{20000}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);

    auto native =
        pgp::nativeEncrypt(server().publicOctets, data, date, now(), pgp::SealingRandom());
    ASSERT_TRUE(native.has_value()) << "a key of our own profile is the native path's to seal";
    std::string general;
    {
      OnPath on(OpenPgpPath::general);
      auto sealed = AsymEncryptAndSign(server().publicText, client().secretText, data);
      ASSERT_TRUE(sealed.ok()) << sealed.error().what();
      general = sealed->Data;
    }

    std::string innerFraming[2];
    for (int which = 0; which < 2; ++which) {
      const std::string& message = which == 0 ? *native : general;
      auto packets = readFramed(message);
      ASSERT_TRUE(packets.has_value());
      ASSERT_EQ(packets->size(), 2u);
      const auto sk = sessionKeyBySequoia(home, server().secretOctets, message);
      EXPECT_EQ(sk.cipherLine, "Encrypted using AES-256");
      const std::string inner = innerPackets((*packets)[1].body, fromHex(sk.hex));
      auto literal = readFramed(inner);
      ASSERT_TRUE(literal.has_value());
      ASSERT_EQ(literal->size(), 1u);
      innerFraming[which] = framing(*literal);
      if (which == 0) {
        EXPECT_EQ((*literal)[0].tag, 11);
        EXPECT_EQ((*literal)[0].body, std::string("b\0\x65\x53\xF1\x00", 6) + data);
      }
    }
    EXPECT_EQ(framing(*readFramed(*native)), framing(*readFramed(general)));
    EXPECT_EQ(innerFraming[0], innerFraming[1]);

    if (size == 300) {
      const auto sk = sessionKeyBySequoia(home, server().secretOctets, *native);
      auto dump =
          home.sq({"packet", "dump", "--session-key", sk.hex, home.write("n.pgp", *native)});
      ASSERT_EQ(dump.status, 0) << dump.err;
      for (const char* line :
           {"Public-Key Encrypted Session Key Packet", "Version: 3", "Pk algo: ECDH",
            "Sym. Encrypted and Integrity Protected Data Packet", "Version: 1",
            "Symmetric algo: AES-256", "Decryption successful", "Literal Data Packet",
            "Format: Binary data", "Timestamp: 2023-11-14 22:13:20 UTC",
            "Modification Detection Code Packet"})
        EXPECT_THAT(dump.out, ::testing::HasSubstr(line));
      EXPECT_THAT(dump.out, ::testing::Not(::testing::HasSubstr("Filename")));
      // The recipient is the encryption subkey, not the primary key.
      auto keyDump = home.sq({"packet", "dump", home.write("k.pgp", server().publicOctets)});
      const auto subkeyAt = keyDump.out.find("Public-Subkey Packet");
      ASSERT_NE(subkeyAt, std::string::npos);
      const auto fpAt = keyDump.out.find("Fingerprint: ", subkeyAt);
      ASSERT_NE(fpAt, std::string::npos);
      const std::string subkeyId = keyDump.out.substr(fpAt + 13 + 24, 16);
      EXPECT_THAT(dump.out, ::testing::HasSubstr("Recipient: " + subkeyId));
    }
  }
}

// The native signature: version 4, binary, EdDSA, SHA-512; hashed area creation time
// (critical), issuer, a 32-octet salt notation, issuer fingerprint; nothing unhashed; and
// Sequoia verifies it.
TEST(NativeEnvelopeWire, SignatureAsSequoiaAndAPacketReaderSeeIt) {
  OpenPgpHome home;
  const std::string data = "signed by the native path\n";
  const uint64_t at = now();
  auto sig = pgp::nativeSign(client().secretOctets, data, at, pgp::SealingRandom());
  ASSERT_TRUE(sig.has_value());
  auto packets = testing::readPackets(*sig);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0].tag, 2);
  auto s = testing::readSignature((*packets)[0].body);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->version, 4);
  EXPECT_EQ(s->type, 0x00);
  EXPECT_EQ(s->pkAlgo, 22);
  EXPECT_EQ(s->hashAlgo, 10);
  EXPECT_EQ(s->unhashed, "");
  ASSERT_EQ(s->mpis.size(), 2u);
  EXPECT_LE(s->mpis[0].size(), 32u);
  EXPECT_LE(s->mpis[1].size(), 32u);

  // The key's own fingerprint and ID, as Sequoia reads them from the key.
  auto keyDump = home.sq({"packet", "dump", home.write("k.pgp", client().publicOctets)});
  const auto fpAt = keyDump.out.find("Fingerprint: ");
  ASSERT_NE(fpAt, std::string::npos);
  const std::string fingerprint = keyDump.out.substr(fpAt + 13, 40);

  ASSERT_EQ(s->hashed.size(), 4u);
  EXPECT_EQ(s->hashed[0].type, 2);
  EXPECT_TRUE(s->hashed[0].critical);
  EXPECT_EQ(s->hashed[0].value,
            std::string({static_cast<char>(at >> 24), static_cast<char>(at >> 16),
                         static_cast<char>(at >> 8), static_cast<char>(at)}));
  EXPECT_EQ(s->hashed[1].type, 16);
  EXPECT_FALSE(s->hashed[1].critical);
  EXPECT_EQ(testing::hex(s->hashed[1].value), fingerprint.substr(24));
  EXPECT_EQ(s->hashed[2].type, 20);
  EXPECT_FALSE(s->hashed[2].critical);
  const std::string& notation = s->hashed[2].value;
  ASSERT_EQ(notation.size(), 8u + 13u + 32u);
  EXPECT_EQ(notation.substr(0, 8), std::string("\0\0\0\0\0\x0D\0\x20", 8));
  EXPECT_EQ(notation.substr(8, 13), "salt@kestosrv");
  EXPECT_EQ(s->hashed[3].type, 33);
  EXPECT_FALSE(s->hashed[3].critical);
  EXPECT_EQ(testing::hex(s->hashed[3].value), "04" + fingerprint);

  auto dump = home.sq({"packet", "dump", home.write("s.sig", *sig)});
  ASSERT_EQ(dump.status, 0) << dump.err;
  for (const char* line : {"Version: 4", "Type: Binary", "Pk algo: EdDSA", "Hash algo: SHA512"})
    EXPECT_THAT(dump.out, ::testing::HasSubstr(line));
  EXPECT_THAT(dump.out, ::testing::Not(::testing::HasSubstr("Unhashed area")));
  auto verified = home.sq({"verify", "--detached", home.write("d.sig", *sig), "--signer-cert",
                           home.write("c.pgp", client().publicOctets), home.write("d", data)});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// A recipient whose preferences list AES-128 and not AES-256 gets AES-128.
TEST(NativeEnvelopeWire, CipherIsAes128WhenTheRecipientDoesNotListAes256) {
  KeyOptions o;
  o.ciphers = {"AES128"};
  const TestKey recipient = generateKey(o);
  auto native = pgp::nativeEncrypt(recipient.publicOctets, "for an AES-128 key", 0, now(),
                                   pgp::SealingRandom());
  ASSERT_TRUE(native.has_value()) << "an Ed25519/Cv25519 key is the native path's to seal";
  OpenPgpHome home;
  EXPECT_EQ(sessionKeyBySequoia(home, recipient.secretOctets, *native).cipherLine,
            "Encrypted using AES-128");
}

// ---- What the native path leaves to the general one

// Requests outside the native profile (another kind of key, several recipients, expiring
// keys, a text signature, compression) get from AsymDecryptAndCheck under automatic exactly
// the answer they get under general, and that answer is the expected one.
TEST(NativeEnvelopeFallback, CasesOutsideTheProfileGetTheGeneralPathsAnswer) {
  const std::string request = "a request\nwith two lines\n";
  KeyOptions rsaOptions;
  rsaOptions.kind = KeyOptions::Kind::rsa;
  const TestKey rsa = generateKey(rsaOptions);
  const TestKey stranger = generateKey();
  KeyOptions pastOptions;
  pastOptions.createdAt = now() - 10 * 86400;
  pastOptions.expiresAfter = 9 * 86400;
  const TestKey expired = generateKey(pastOptions);
  KeyOptions futureOptions;
  futureOptions.expiresAfter = 30 * 86400;
  const TestKey expiring = generateKey(futureOptions);
  const TestKey ed = generateKey();

  auto sealedBy = [&](std::string_view recipientText, std::string_view signerText) {
    auto sealed = AsymEncryptAndSign(recipientText, signerText, request);
    EXPECT_TRUE(sealed.ok());
    return sealed ? *sealed : EncryptedMessage{};
  };
  const auto toServer = kesto::test::encryptWithRnp({server().publicOctets}, request);
  OpenPgpHome home;
  ASSERT_EQ(home.gpg({"--import"}, ed.secretOctets).status, 0);
  auto textSig =
      home.gpg({"--textmode", "--detach-sign", "--output", "-", home.write("r.txt", request)});
  ASSERT_EQ(textSig.status, 0) << textSig.err;
  kesto::test::EncryptOptions zlib;
  zlib.compression = "ZLIB";
  zlib.level = 6;

  struct Case {
    const char* name;
    std::string secretText;  // the receiver's key
    std::string publicText;  // the sender's key
    EncryptedMessage sealed;
    std::string expected;
  };
  const std::string accepted = "plaintext " + request;
  const Case cases[] = {
      {"RSA sender", server().secretText, rsa.publicText,
       sealedBy(server().publicText, rsa.secretText), accepted},
      {"RSA receiver", rsa.secretText, client().publicText,
       sealedBy(rsa.publicText, client().secretText), accepted},
      {"two recipients",
       server().secretText,
       ed.publicText,
       {kesto::test::encryptWithRnp({stranger.publicOctets, server().publicOctets}, request),
        kesto::test::signDetached(ed.secretOctets, request)},
       accepted},
      {"ZLIB-compressed",
       server().secretText,
       ed.publicText,
       {kesto::test::encryptWithRnp({server().publicOctets}, request, zlib),
        kesto::test::signDetached(ed.secretOctets, request)},
       accepted},
      {"sender key expired yesterday",
       server().secretText,
       expired.publicText,
       {toServer, kesto::test::signDetached(expired.secretOctets, request, "SHA512",
                                            pastOptions.createdAt + 86400)},
       "error " + std::string(kSignatureRefused)},
      {"sender key expiring in 30 days",
       server().secretText,
       expiring.publicText,
       {toServer, kesto::test::signDetached(expiring.secretOctets, request)},
       accepted},
      {"text signature", server().secretText, ed.publicText, {toServer, textSig.out}, accepted},
      {"signature by another key",
       server().secretText,
       ed.publicText,
       {toServer, kesto::test::signDetached(stranger.secretOctets, request)},
       "error " + std::string(kSignatureRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto path : kPaths) {
      OnPath on(path);
      EXPECT_EQ(opened(c.secretText, c.publicText, c.sealed.Data, c.sealed.Signature), c.expected)
          << pathName(path);
    }
  }
}

// ---- Decryption across sizes

// The native path deciphers the data packet in chunks of 2,048 octets, from the last to
// the first; messages that RNP encrypted, of sizes about each chunk edge and RNP's
// 8,192-octet partial pieces, open to exactly what was encrypted.
TEST(NativeEnvelopeDecryption, OpensMessagesOfSizesAboutChunkAndPieceEdges) {
  std::vector<size_t> sizes = {1, 15, 70000};
  for (size_t edge : {2048, 4096, 8192, 16384})
    for (size_t below = 40; below <= 52; below += 2) sizes.push_back(edge - below);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    randombytes_buf(data.data(), data.size());
    const auto message = kesto::test::encryptWithRnp({server().publicOctets}, data);
    const auto d = pgp::nativeDecrypt(server().secretOctets, message, data.size(), now());
    EXPECT_TRUE(d.outcome == pgp::Decryption::Outcome::opened);
    EXPECT_TRUE(d.plaintext == data);
  }
}

// ---- Integrity failures

// An in-profile message whose quick check or detection code fails is refused by the native
// path itself, in the same time whichever check failed: the general path, which stops at
// a failed quick check and so tells by its time whether two chosen octets came out right,
// never sees it. A damaged message outside the profile still goes to the general path.
TEST(NativeEnvelopeIntegrity, InProfileFailuresNeverReachTheGeneralPath) {
  OnPath on(OpenPgpPath::automatic);
  const std::string request(3000, 'r');
  auto sealed = AsymEncryptAndSign(server().publicText, client().secretText, request);
  ASSERT_TRUE(sealed.ok()) << sealed.error().what();
  auto data = readFramed(sealed->Data);
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->size(), 2u);
  const Framed& seipd = (*data)[1];
  ASSERT_EQ(seipd.tag, 18);
  // The CFB stream starts after the version octet; flipping one of its octets flips the
  // same octet of the plaintext (and garbles the block after it).
  const size_t stream = seipd.bodyOffset + 1;
  const size_t n = seipd.body.size() - 1;
  const struct {
    const char* name;
    size_t at;  // octet of the CFB stream
  } cases[] = {
      {"first octet of the quick check", 16},
      {"second octet of the quick check", 17},
      {"the random prefix", 3},
      {"the literal contents", 1000},
      {"the detection code's packet header", n - 22},
      {"the detection code's last octet", n - 1},
  };
  const std::string refused = "error " + std::string(kDecryptRefused);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = sealed->Data;
    d[stream + c.at] ^= 0x01;
    const uint64_t before = generalPathDecryptions();
    EXPECT_EQ(opened(server().secretText, client().publicText, d, sealed->Signature), refused);
    EXPECT_EQ(generalPathDecryptions(), before);
  }

  // The same request untouched opens natively; a damaged one with two session keys (out
  // of the profile) is the general path's to refuse, and the counter sees it.
  uint64_t before = generalPathDecryptions();
  EXPECT_EQ(opened(server().secretText, client().publicText, sealed->Data, sealed->Signature),
            "plaintext " + request);
  EXPECT_EQ(generalPathDecryptions(), before);
  std::string twoKeys =
      kesto::test::encryptWithRnp({generateKey().publicOctets, server().publicOctets}, request);
  twoKeys.back() ^= 0x01;
  before = generalPathDecryptions();
  EXPECT_EQ(opened(server().secretText, client().publicText, twoKeys, sealed->Signature), refused);
  EXPECT_EQ(generalPathDecryptions(), before + 1);
}

// A refusal of the native path answers as the general path would, a sender's key that
// only the general path reads included.
TEST(NativeEnvelopeIntegrity, RefusalsAnswerAsTheGeneralPath) {
  const std::string request = "damaged";
  auto sealed = AsymEncryptAndSign(server().publicText, client().secretText, request);
  ASSERT_TRUE(sealed.ok()) << sealed.error().what();
  std::string damaged = sealed->Data;
  damaged.back() ^= 0x01;
  KeyOptions rsaOptions;
  rsaOptions.kind = KeyOptions::Kind::rsa;
  const TestKey rsa = generateKey(rsaOptions);
  for (const std::string& sender :
       {client().publicText, rsa.publicText, encodeKeyText("not a key")}) {
    SCOPED_TRACE(sender.substr(0, 16));
    std::string answers[2];
    for (auto path : kPaths) {
      OnPath on(path);
      answers[path == OpenPgpPath::automatic ? 0 : 1] =
          opened(server().secretText, sender, damaged, sealed->Signature);
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_THAT(answers[0], ::testing::StartsWith("error "));
  }
}

// A key naming the same encryption subkey several times: both paths seal to that subkey,
// the native one without handing the key to the general path.
TEST(NativeEnvelopeWire, RepeatedEncryptionSubkeyIsChosenAsTheGeneralPathChoosesIt) {
  const auto packets = pgp::readPackets(client().publicOctets);
  ASSERT_TRUE(packets.ok());
  ASSERT_EQ(packets->size(), 5u);
  std::string repeated;
  for (size_t i = 0; i < 3; ++i) repeated += (*packets)[i].raw;
  for (int copy = 0; copy < 3; ++copy)
    repeated += std::string((*packets)[3].raw) + std::string((*packets)[4].raw);
  // The subkey's key ID: the last 8 octets of the SHA-1 over 0x99, length, public body.
  const std::string_view subkey = (*packets)[3].body;
  const std::string hashed = std::string("\x99") + static_cast<char>(subkey.size() >> 8) +
                             static_cast<char>(subkey.size() & 0xFF) + std::string(subkey);
  unsigned char fingerprint[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), fingerprint);
  const std::string keyId(reinterpret_cast<char*>(fingerprint) + 12, 8);
  for (auto path : kPaths) {
    OnPath on(path);
    auto sealed = AsymEncryptAndSign(encodeKeyText(repeated), server().secretText, "reply");
    ASSERT_TRUE(sealed.ok()) << pathName(path) << ": " << sealed.error().what();
    auto framed = readFramed(sealed->Data);
    ASSERT_TRUE(framed.has_value());
    ASSERT_EQ(framed->size(), 2u);
    // Version 3, then the recipient's key ID.
    EXPECT_EQ(testing::hex((*framed)[0].body.substr(1, 8)), testing::hex(keyId)) << pathName(path);
    EXPECT_EQ(opened(client().secretText, server().publicText, sealed->Data, sealed->Signature),
              "plaintext reply")
        << pathName(path);
  }
}

// ---- Regressions

std::string bigEndian(uint64_t v, int octets) {
  std::string out;
  for (int shift = (octets - 1) * 8; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

std::string mpi(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  size_t bits = magnitude.size() * 8;
  for (auto top = static_cast<uint8_t>(magnitude.empty() ? 0 : magnitude[0]); top < 0x80 && bits;
       top = static_cast<uint8_t>(top << 1))
    --bits;
  return bigEndian(bits, 2) + std::string(magnitude);
}

// A text signature (type 0x01, SHA-512) by the unprotected Ed25519 primary key in
// `secretOctets` over `data` hashed exactly as given, with no line ending changed: made
// here from the key's seed with libsodium, so that it holds what no OpenPGP
// implementation would sign.
std::string textSignatureOverUnchangedData(std::string_view secretOctets, std::string_view data) {
  auto packets = testing::readPackets(secretOctets);
  EXPECT_TRUE(packets.has_value());
  const std::string& key = (*packets)[0].body;
  size_t pos = 6 + 1 + static_cast<uint8_t>(key[6]);    // version, time, algorithm, curve
  EXPECT_TRUE(testing::readMpi(key, pos).has_value());  // the public point
  const std::string publicPart = key.substr(0, pos);
  ++pos;  // string-to-key usage 0: unprotected
  auto seed = testing::readMpi(key, pos);
  EXPECT_TRUE(seed.has_value() && seed->size() <= 32);
  const std::string seed32 = std::string(32 - seed->size(), '\0') + *seed;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed32.data()));

  const std::string keyHashed = "\x99" + bigEndian(publicPart.size(), 2) + publicPart;
  unsigned char fingerprint[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(keyHashed.data()), keyHashed.size(), fingerprint);
  const std::string hashed = std::string("\x05\x82", 2) + bigEndian(now(), 4) + "\x09\x10" +
                             std::string(reinterpret_cast<char*>(fingerprint) + 12, 8);
  std::string body = std::string("\x04\x01\x16\x0A", 4) + bigEndian(hashed.size(), 2) + hashed;
  const std::string covered = std::string(data) + body + "\x04\xFF" + bigEndian(body.size(), 4);
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), digest);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  body += std::string(2, '\0') + std::string(reinterpret_cast<char*>(digest), 2) +
          mpi({reinterpret_cast<char*>(sig), 32}) + mpi({reinterpret_cast<char*>(sig) + 32, 32});
  return "\xC2" + std::string(1, static_cast<char>(body.size())) + body;
}

// ---- Key wrap

// The wrap as OpenSSL's own AES-WRAP writes it, the oracle for the native one.
std::string wrappedByOpenSsl(std::string_view kek, std::string_view in) {
  const EVP_CIPHER* cipher = kek.size() == 16   ? EVP_aes_128_wrap()
                             : kek.size() == 24 ? EVP_aes_192_wrap()
                                                : EVP_aes_256_wrap();
  std::string out(in.size() + 8, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr,
                               reinterpret_cast<const unsigned char*>(kek.data()), nullptr),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(static_cast<size_t>(n), out.size());
  return out;
}

std::span<const uint8_t> octetsOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> nativeWrap(std::string_view kek, std::string_view in) {
  std::string out(in.size() + 8, '\0');
  if (!pgp::aesKeyWrap(octetsOf(kek), octetsOf(in), reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  return out;
}

std::optional<std::string> nativeUnwrap(std::string_view kek, std::string_view in) {
  std::string out(in.size() - 8, '\0');
  if (!pgp::aesKeyUnwrap(octetsOf(kek), octetsOf(in), reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  return out;
}

std::string randomOctets(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), s.size());
  return s;
}

TEST(NativeKeyWrap, MatchesTheStandardsExampleAndOpenSslsWrap) {
  // RFC 3394, 4.1: 128 bits of key data under a 128-bit key-encryption key.
  EXPECT_EQ(nativeWrap(fromHex("000102030405060708090A0B0C0D0E0F"),
                       fromHex("00112233445566778899AABBCCDDEEFF")),
            fromHex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"));
  // Every key-encryption key size, and the sizes a session key takes padded (AES-128 and
  // AES-256 keys with their checksum) besides the smallest and a longer one.
  for (size_t kekSize : {16, 24, 32}) {
    for (size_t inSize : {16, 24, 40, 64}) {
      SCOPED_TRACE(std::to_string(kekSize) + " " + std::to_string(inSize));
      const auto kek = randomOctets(kekSize);
      const auto in = randomOctets(inSize);
      const auto wrapped = nativeWrap(kek, in);
      ASSERT_TRUE(wrapped);
      EXPECT_EQ(*wrapped, wrappedByOpenSsl(kek, in));
      EXPECT_EQ(nativeUnwrap(kek, *wrapped), in);
    }
  }
}

TEST(NativeKeyWrap, UnwrapRefusesAnyChangedOctetAWrongKeyAndBadSizes) {
  const auto kek = randomOctets(32);
  const auto wrapped = *nativeWrap(kek, randomOctets(40));
  for (size_t i = 0; i < wrapped.size(); ++i) {
    auto changed = wrapped;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_EQ(nativeUnwrap(kek, changed), std::nullopt) << "octet " << i;
  }
  auto otherKek = kek;
  otherKek[0] = static_cast<char>(otherKek[0] ^ 0x80);
  EXPECT_EQ(nativeUnwrap(otherKek, wrapped), std::nullopt);
  // Sizes outside the standard's: not whole blocks, too short, no such AES key.
  EXPECT_EQ(nativeUnwrap(kek, wrapped.substr(0, 44)), std::nullopt);
  EXPECT_EQ(nativeUnwrap(kek, wrapped.substr(0, 16)), std::nullopt);
  EXPECT_EQ(nativeWrap(kek, randomOctets(8)), std::nullopt);
  EXPECT_EQ(nativeWrap(kek, randomOctets(20)), std::nullopt);
  EXPECT_EQ(nativeWrap(randomOctets(20), randomOctets(16)), std::nullopt);
}

// Found by envelope_diff_fuzz: the native path hashed the data of a text signature with
// only bare LFs made CR LF and so accepted, over data holding a CR not followed by an LF,
// a signature that librnp (reading CRs before an LF or at the end as part of the line
// ending, as GnuPG does) refuses.
TEST(NativeEnvelopeRegression, TextSignatureOverABareCrGetsTheGeneralPathsAnswer) {
  for (std::string data : {std::string("a\r"), std::string("a\r\r\nb")}) {
    SCOPED_TRACE(testing::hex(data));
    const auto sealed = kesto::test::encryptWithRnp({server().publicOctets}, data);
    const auto sig = textSignatureOverUnchangedData(client().secretOctets, data);
    for (auto path : kPaths) {
      OnPath on(path);
      EXPECT_EQ(opened(server().secretText, client().publicText, sealed, sig),
                "error " + std::string(kSignatureRefused))
          << pathName(path);
    }
  }
}

}  // namespace
}  // namespace vevuzezu
