// Encrypt-and-sign: round trips, the forms written, the signature rules (which signature
// is checked, weak hashes, the clock allowance, expiry) and the error texts.

#include "vevuzezu/asymcrypt/asymcrypt.hpp"

#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <vector>

#include "tests/support/openpgp_tools.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"

namespace vevuzezu {
namespace {

using kesto::test::generateKey;
using kesto::test::KeyOptions;
using kesto::test::signDetached;
using kesto::test::TestKey;

constexpr std::string_view kDecryptFailed = "Message decryption and sign failed: openpgp: ";
constexpr std::string_view kEncryptFailed = "Message encryption failed: openpgp: ";

uint64_t now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Takes a plain function pointer, so the lambdas passed in must capture nothing; now() is still
// within their reach as a namespace function. Returning the changed options by value lets a member
// of Keys be initialised in one expression.
KeyOptions options(void (*set)(KeyOptions&)) {
  KeyOptions o;
  set(o);
  return o;
}

// Keys shared by the tests of this file: generating them is the slow part.
struct Keys {
  TestKey server = generateKey();
  TestKey client = generateKey();
  TestKey stranger = generateKey();
  TestKey rsa = generateKey(options([](KeyOptions& o) { o.kind = KeyOptions::Kind::rsa; }));
  TestKey aes128Only = generateKey(options([](KeyOptions& o) { o.ciphers = {"AES128"}; }));
  TestKey noAes = generateKey(options([](KeyOptions& o) { o.ciphers = {"CAMELLIA256"}; }));
  // Created ten days ago, valid for nine: expired yesterday.
  TestKey expired = generateKey(options([](KeyOptions& o) {
    o.createdAt = now() - 10 * 86400;
    o.expiresAfter = 9 * 86400;
  }));
  // Expires tomorrow: expired at the 48-hour reference time, valid now.
  TestKey expiresTomorrow = generateKey(options([](KeyOptions& o) { o.expiresAfter = 86400; }));
};

// Built on the first call and kept until the program ends, so the references to keys held in the
// Case tables stay valid.
const Keys& keys() {
  static const Keys k;
  return k;
}

// The literal-data packet of an unencrypted message holding `data`.
std::string literalMessage(std::string_view data) {
  // The body is the format octet 'b' for binary, a zero-length file name, a four-octet date of
  // zero, and then the data.
  std::string body = "b";
  body += '\0';
  body += std::string(4, '\0');
  body += data;
  // 0xCB is 0x80 | 0x40 | 11: a packet header in the new format with tag 11, literal data.
  std::string packet = "\xCB";
  // 0xFF announces a four-octet big-endian length. For "in the clear" the body is 6 + 12 = 18
  // octets, so 00 00 00 12 in hex follows.
  packet += static_cast<char>(0xFF);
  for (int shift = 24; shift >= 0; shift -= 8)
    packet += static_cast<char>((body.size() >> shift) & 0xFF);
  return packet + body;
}

// Mode and cipher that RNP reports when decrypting `data` with `secretOctets`.
std::pair<std::string, std::string> protection(const std::string& secretOctets,
                                               const std::string& data) {
  rnp_ffi_t ffi = nullptr;
  rnp_ffi_create(&ffi, "GPG", "GPG");
  rnp_input_t keys = nullptr;
  // The final false tells RNP not to copy the memory, so `secretOctets` must outlive the input.
  // The same holds for `data` below.
  rnp_input_from_memory(&keys, reinterpret_cast<const uint8_t*>(secretOctets.data()),
                        secretOctets.size(), false);
  rnp_import_keys(ffi, keys, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
  // The plaintext is of no interest here, but the operation needs somewhere to write it.
  rnp_output_to_null(&out);
  rnp_op_verify_t op = nullptr;
  // RNP uses its verify operation for encrypted input too, decrypting with the secret keys
  // imported above.
  rnp_op_verify_create(&op, ffi, in, out);
  // The protection info is known only once the message has been processed, so this has to come
  // before it is asked for.
  rnp_op_verify_execute(op);
  char* mode = nullptr;
  char* cipher = nullptr;
  rnp_op_verify_get_protection_info(op, &mode, &cipher, nullptr);
  // A null string from RNP becomes an empty one, which matches no cipher name a test expects, so
  // the comparison fails instead of reading through null.
  std::pair<std::string, std::string> r{mode ? mode : "", cipher ? cipher : ""};
  // These strings were allocated by RNP and must go back through its own release function.
  rnp_buffer_destroy(mode);
  rnp_buffer_destroy(cipher);
  // The operation refers to the input, the output and the ffi object, so it is destroyed before
  // them.
  rnp_op_verify_destroy(op);
  rnp_input_destroy(in);
  rnp_output_destroy(out);
  rnp_input_destroy(keys);
  rnp_ffi_destroy(ffi);
  return r;
}

TEST(AsymCrypt, RoundTripReturnsTheExactOctets) {
  // The length is given because construction from a bare pointer would stop at the first zero
  // octet. Twelve counts the eleven octets written out and the literal's own closing zero.
  const std::string binary("\0\x01\xff\r\n\0plain", 12);
  struct Case {
    const char* name;
    const TestKey& sender;
    const TestKey& recipient;
    std::string data;
  } cases[] = {
      {"empty", keys().client, keys().server, ""},
      {"short", keys().client, keys().server, "hello"},
      {"binary", keys().client, keys().server, binary},
      {"large", keys().client, keys().server, std::string(200000, 'x')},
      {"rsa recipient", keys().client, keys().rsa, "to rsa"},
      {"rsa sender", keys().rsa, keys().server, "from rsa"},
      {"sender is recipient", keys().server, keys().server, "to myself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealing takes the recipient's public key and the sender's secret key; opening below takes
    // the opposite halves. Swapping the two arguments of either call would mix up the roles.
    auto sealed = AsymEncryptAndSign(c.recipient.publicText, c.sender.secretText, c.data);
    // ASSERT rather than EXPECT, since the lines below read through the result and need it to hold
    // a value.
    ASSERT_TRUE(sealed.ok()) << sealed.error().what();
    auto opened = AsymDecryptAndCheck(c.recipient.secretText, c.sender.publicText, sealed->Data,
                                      sealed->Signature);
    ASSERT_TRUE(opened.ok()) << opened.error().what();
    EXPECT_EQ(*opened, c.data);
  }
}

// The top-level packets of an `sq` dump, each as its header line followed by its own
// field lines with the indentation and tree drawing removed.
std::vector<std::vector<std::string>> dumpedPackets(const std::string& dump) {
  std::vector<std::vector<std::string>> packets;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("WARNING:")) continue;
    // Nested packets are drawn as a tree below their container; top-level ones start
    // with their name.
    if ((line[0] >= 'A' && line[0] <= 'Z') && line.find("Packet") != std::string::npos) {
      packets.push_back({line});
      continue;
    }
    // Lines ahead of the first packet header, such as those on the session key, belong to no
    // packet and are dropped.
    if (packets.empty()) continue;
    // The search works on octets, so the set holds the single UTF-8 octets of the drawing
    // characters. That is enough because the field text starts with ASCII: "    Version: 3"
    // becomes "Version: 3". A line of drawing alone gives npos and is left out.
    const auto text = line.find_first_not_of(" \u2502\u251c\u2514\u2500");  // blanks, tree
    if (text != std::string::npos) packets.back().push_back(line.substr(text));
  }
  return packets;
}

// Compares whole lines, so "Version: 4" is not satisfied by a longer line that merely contains it.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What was written, as sq reads it: a session key packet (version 3, ECDH) for the
// recipient, then one integrity-protected data packet (new format, version 1) encrypted
// with AES-256; and a detached version 4 signature of binary data, SHA-512, naming the
// sender's key as its issuer.
TEST(AsymCrypt, WritesSessionKeyIntegrityProtectedDataAndSha512Signature) {
  auto sealed = AsymEncryptAndSign(keys().server.publicText, keys().client.secretText, "body");
  ASSERT_TRUE(sealed.ok()) << sealed.error().what();
  kesto::test::OpenPgpHome home;

  // sq gets the recipient's secret octets as a file. The plaintext comes back on standard output,
  // apart from the dump, so both can be checked from one run.
  const auto opened = home.sq({"decrypt", "--dump", "--recipient-key",
                               home.write("server.pgp", keys().server.secretOctets),
                               home.write("msg.pgp", sealed->Data)});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "body");
  // The dump goes to standard error, after the lines on the session key.
  EXPECT_NE(opened.err.find("Encrypted using AES-256"), std::string::npos) << opened.err;
  const auto data = dumpedPackets(opened.err);
  // The exact count matters: one session key packet for the single recipient and one data packet.
  // A signature or anything else written beside them at top level would show up here.
  ASSERT_EQ(data.size(), 2u) << opened.err;
  EXPECT_TRUE(data[0][0].starts_with("Public-Key Encrypted Session Key Packet,")) << data[0][0];
  EXPECT_TRUE(has(data[0], "Version: 3")) << opened.err;
  EXPECT_TRUE(has(data[0], "Pk algo: ECDH")) << opened.err;
  EXPECT_TRUE(
      data[1][0].starts_with("Sym. Encrypted and Integrity Protected Data Packet, new CTB,"))
      << data[1][0];
  EXPECT_TRUE(has(data[1], "Version: 1")) << opened.err;

  // Unlike the dump made while decrypting, this one is read from standard output.
  const auto dumped = home.sq({"packet", "dump", home.write("sig.pgp", sealed->Signature)});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  const auto sig = dumpedPackets(dumped.out);
  ASSERT_EQ(sig.size(), 1u) << dumped.out;
  EXPECT_TRUE(sig[0][0].starts_with("Signature Packet,")) << sig[0][0];
  for (const auto& line :
       std::vector<std::string>{"Version: 4", "Type: Binary", "Hash algo: SHA512",
                                "Issuer Fingerprint: " + keys().client.fingerprint}) {
    EXPECT_TRUE(has(sig[0], line)) << line << "\n" << dumped.out;
  }
}

// The key that lists no AES at all still gets AES-128, so a recipient's list narrows the choice
// without ever making the sealing fail in these cases.
TEST(AsymCrypt, CipherFollowsTheRecipientsPreferences) {
  struct Case {
    const char* name;
    const TestKey& recipient;
    const char* cipher;
  } cases[] = {
      {"prefers AES-256", keys().server, "AES256"},
      {"lists only AES-128", keys().aes128Only, "AES128"},
      {"lists no AES", keys().noAes, "AES128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = AsymEncryptAndSign(c.recipient.publicText, keys().client.secretText, "x");
    ASSERT_TRUE(sealed.ok()) << sealed.error().what();
    // The cipher is learnt by really decrypting the message, which is why the recipient's secret
    // octets are passed. The mode, the first of the pair, is not compared.
    EXPECT_EQ(protection(c.recipient.secretOctets, sealed->Data).second, c.cipher);
  }
}

// Decrypts the request sealed by `client` for `server` with the signature replaced.
Result<std::string> openWithSignature(const std::string& data, const std::string& signature) {
  // The signature made here is discarded. A replacement can be prepared beforehand because it
  // covers the plaintext `data`, not the encrypted octets, which this call creates anew.
  auto sealed = AsymEncryptAndSign(keys().server.publicText, keys().client.secretText, data);
  // ASSERT cannot be used in a function that returns a value, so a failure is only recorded here.
  EXPECT_TRUE(sealed.ok());
  return AsymDecryptAndCheck(keys().server.secretText, keys().client.publicText, sealed->Data,
                             signature);
}

TEST(AsymCrypt, SignatureRules) {
  const std::string data = "request octets";
  const auto& k = keys();
  // No value means the message must open; otherwise the value is the text expected after
  // kDecryptFailed. All refused signatures share one text, so it does not tell a weak hash from a
  // wrong key.
  const auto ok = std::optional<std::string>();
  const auto bad = std::optional<std::string>("unable to check message signature");
  // These two differ only in their hash. Placed before a good signature, the SHA-256 one from an
  // unknown key is passed over, while the SHA-1 one ends the check with a failure even though its
  // key is unrelated. Changing the order of those checks in the library would alter the outcome of
  // the second case.
  const std::string unrelated256 = signDetached(k.stranger.secretOctets, data, "SHA256");
  const std::string unrelated1 = signDetached(k.stranger.secretOctets, data, "SHA1");
  const std::string good = signDetached(k.client.secretOctets, data, "SHA256");
  // The clock cases bracket the allowance: a signature 3600 s ahead passes and one 259200 s ahead
  // does not. The garbage case shows that reading stops at the first signature that matches, so
  // octets after it are not parsed.
  struct Case {
    const char* name;
    std::string signature;
    std::optional<std::string> failure;
  } cases[] = {
      {"SHA-256 by the sender", good, ok},
      {"SHA-1 by the sender", signDetached(k.client.secretOctets, data, "SHA1"), bad},
      {"SHA-384 by the sender", signDetached(k.client.secretOctets, data, "SHA384"), ok},
      {"by another valid key", signDetached(k.stranger.secretOctets, data), bad},
      {"over other octets", signDetached(k.client.secretOctets, data + "!"), bad},
      {"one hour ahead", signDetached(k.client.secretOctets, data, "SHA512", now() + 3600), ok},
      {"three days ahead", signDetached(k.client.secretOctets, data, "SHA512", now() + 3 * 86400),
       bad},
      {"unrelated SHA-256 signature first", unrelated256 + good, ok},
      {"unrelated SHA-1 signature first", unrelated1 + good, bad},
      {"unrelated signature only", unrelated256, bad},
      {"trailing garbage after the match is not read", good + "\x01garbage", ok},
      {"empty", "", bad},
      {"not a signature packet", literalMessage("x"), bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = openWithSignature(data, c.signature);
    if (!c.failure) {
      ASSERT_TRUE(opened.ok()) << opened.error().what();
      EXPECT_EQ(*opened, data);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().what(), std::string(kDecryptFailed) + *c.failure);
    }
  }
}

TEST(AsymCrypt, FlippedSignatureOctetFailsTheCheck) {
  auto sealed = AsymEncryptAndSign(keys().server.publicText, keys().client.secretText, "data");
  ASSERT_TRUE(sealed.ok());
  // Flip an octet of the signature value (the end), not of its framing.
  std::string sig = sealed->Signature;
  // XOR with 1 changes the octet whatever its value was. Overwriting it with a constant could by
  // chance leave the signature intact.
  sig[sig.size() - 5] ^= 0x01;
  auto opened =
      AsymDecryptAndCheck(keys().server.secretText, keys().client.publicText, sealed->Data, sig);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().what(),
            std::string(kDecryptFailed) + "unable to check message signature");
}

TEST(AsymCrypt, FlippedDataOctetFailsDecryption) {
  auto sealed = AsymEncryptAndSign(keys().server.publicText, keys().client.secretText, "data");
  ASSERT_TRUE(sealed.ok());
  // The last octet lies in the encrypted data packet and octet 20 in the session key packet that
  // comes first, so damage to either part is covered.
  for (size_t at : {sealed->Data.size() - 1, sealed->Data.size() / 2, size_t{20}}) {
    SCOPED_TRACE(at);
    // A fresh copy for each position keeps the damage to a single bit per pass.
    std::string data = sealed->Data;
    data[at] ^= 0x01;
    auto opened = AsymDecryptAndCheck(keys().server.secretText, keys().client.publicText, data,
                                      sealed->Signature);
    ASSERT_FALSE(opened.ok());
    // The text is the same at each position, so a caller cannot learn from it which part was
    // damaged.
    EXPECT_EQ(opened.error().what(), std::string(kDecryptFailed) + "unable to decrypt message");
  }
}

// The first signature was made five days ago, within the nine-day life of a key created ten days
// ago, and is still refused because the key has expired by now. The third is one hour ahead, which
// SignatureRules accepts from a lasting key, but this key lives only 86400 s and has run out at
// the 48-hour (172800 s) reference time.
TEST(AsymCrypt, KeyExpiryIsJudgedAtTheCurrentTime) {
  const std::string data = "dated";
  struct Case {
    const char* name;
    const TestKey& signer;
    uint64_t at;
    bool accepted;
  } cases[] = {
      {"key expired yesterday", keys().expired, now() - 5 * 86400, false},
      {"key expires tomorrow", keys().expiresTomorrow, 0, true},
      {"key expires tomorrow, signature an hour ahead", keys().expiresTomorrow, now() + 3600,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the encrypted data of this message is used. The signature comes from the signer of the
    // case, and the client's own is set aside.
    auto sealed = AsymEncryptAndSign(keys().server.publicText, keys().client.secretText, data);
    ASSERT_TRUE(sealed.ok());
    auto opened = AsymDecryptAndCheck(keys().server.secretText, c.signer.publicText, sealed->Data,
                                      signDetached(c.signer.secretOctets, data, "SHA512", c.at));
    // The error is read only when there is one, so an unexpected success prints an empty text.
    EXPECT_EQ(opened.ok(), c.accepted) << (opened.ok() ? "" : opened.error().what());
  }
}

TEST(AsymCrypt, UnencryptedLiteralMessageIsAccepted) {
  const std::string data = "in the clear";
  // Nothing needs decrypting, but the detached signature is still checked against the client's
  // key; the secret key is passed because the call takes one.
  auto opened =
      AsymDecryptAndCheck(keys().server.secretText, keys().client.publicText, literalMessage(data),
                          signDetached(keys().client.secretOctets, data));
  ASSERT_TRUE(opened.ok()) << opened.error().what();
  EXPECT_EQ(*opened, data);
}

TEST(AsymCrypt, ErrorTexts) {
  const auto& k = keys();
  // Two complete certificates in one text: the parser wants exactly one key and must not quietly
  // pick the first.
  const std::string bothKeys = encodeKeyText(k.server.publicOctets + k.client.publicOctets);
  // The text is valid base64, but what it decodes to is ASCII armor. Its first octet '-' is 0x2D,
  // without the top bit that a binary packet header has.
  const std::string armored = encodeKeyText("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxx\n");
  // The cases follow the stages of the call: decoding the texts, parsing the public key, then
  // parsing and unlocking the private one. A decoding failure has its own prefix, without
  // "openpgp: ". A public key given as private parses well and fails only at unlocking.
  struct Case {
    const char* name;
    std::string pub, priv;
    std::string encryptError;  // prefix of the error text
  } cases[] = {
      {"bad base64 public", "AB*D", k.client.secretText,
       "Message encryption and sign b64 failed: "},
      {"bad base64 private", k.server.publicText, "AB*D",
       "Message encryption and sign b64 failed: "},
      {"empty public", "", k.client.secretText,
       std::string(kEncryptFailed) + "unable to parse public key: "},
      {"two keys", bothKeys, k.client.secretText,
       std::string(kEncryptFailed) + "unable to parse public key: "},
      {"armored", armored, k.client.secretText,
       std::string(kEncryptFailed) + "unable to parse public key: "},
      {"public key as private", k.server.publicText, k.client.publicText,
       std::string(kEncryptFailed) + "unable to unlock key"},
      {"garbage private", k.server.publicText, encodeKeyText("garbage"),
       std::string(kEncryptFailed) + "unable to parse private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = AsymEncryptAndSign(c.pub, c.priv, "x");
    ASSERT_FALSE(sealed.ok());
    // Only the beginning is compared, because the parse errors go on with a detail after the colon
    // that the test does not fix.
    EXPECT_EQ(sealed.error().what().substr(0, c.encryptError.size()), c.encryptError)
        << sealed.error().what();
  }

  // A well-formed message from here on, so that each failure below comes from the keys alone.
  auto sealed = AsymEncryptAndSign(k.server.publicText, k.client.secretText, "x");
  ASSERT_TRUE(sealed.ok());
  auto bad64 = AsymDecryptAndCheck(k.server.secretText, "%%%%", sealed->Data, sealed->Signature);
  ASSERT_FALSE(bad64.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bad64.error().what().rfind("Message decryption and sign b64 failed: ", 0), 0u);
  // The decoder's own error must stay reachable behind the wrapping text.
  ASSERT_NE(bad64.error().cause(), nullptr);
  auto pubAsPriv = AsymDecryptAndCheck(k.server.publicText, k.client.publicText, sealed->Data,
                                       sealed->Signature);
  ASSERT_FALSE(pubAsPriv.ok());
  EXPECT_EQ(pubAsPriv.error().what(), std::string(kDecryptFailed) + "unable to unlock key");
  // The wrong secret key: the session key opens for none of its keys.
  auto wrongKey = AsymDecryptAndCheck(k.stranger.secretText, k.client.publicText, sealed->Data,
                                      sealed->Signature);
  ASSERT_FALSE(wrongKey.ok());
  EXPECT_EQ(wrongKey.error().what(), std::string(kDecryptFailed) + "unable to decrypt message");
}

// An OpenPGP secret key carries its public part as well, so its text can stand where a public one
// is asked for. Both places are tried: the recipient when sealing and the sender when checking.
TEST(AsymCrypt, SecretKeyTextServesAsPublicKey) {
  auto sealed = AsymEncryptAndSign(keys().server.secretText, keys().client.secretText, "x");
  ASSERT_TRUE(sealed.ok()) << sealed.error().what();
  auto opened = AsymDecryptAndCheck(keys().server.secretText, keys().client.secretText,
                                    sealed->Data, sealed->Signature);
  ASSERT_TRUE(opened.ok()) << opened.error().what();
}

}  // namespace
}  // namespace vevuzezu
