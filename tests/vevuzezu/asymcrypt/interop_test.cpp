// Interoperability with two other OpenPGP implementations, Sequoia (`sq`) and GnuPG
// (`gpg`), each in a throwaway home: they open what we seal, and we open what they seal,
// with their own keys (Ed25519/Cv25519 and RSA).

#include <gtest/gtest.h>

#include <string>

#include "tests/support/openpgp_tools.hpp"
#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"

namespace vevuzezu {
namespace {

using kesto::test::CommandResult;
using kesto::test::generateKey;
using kesto::test::OpenPgpHome;
using kesto::test::TestKey;

// Generated on first use and shared by the tests of this program, since making a key is slow.
const TestKey& ours() {
  static const TestKey k = generateKey();
  return k;
}
// A second pair from our own generator for the other side. Where sq or gpg opens our messages its
// secret half is handed to the tool; elsewhere it seals messages as a sender that is not us.
const TestKey& peer() {
  static const TestKey k = generateKey();
  return k;
}

// The length 29 keeps the zero octet inside the text, at which construction from a bare pointer
// would stop, and leaves out the literal's closing zero. The line feeds matter to the text
// signature case further down.
const std::string kPlaintext = std::string("interop \0 plaintext\nline two\n", 29);

// ASSERT leaves only this helper, not the test that called it, so a test goes on after a failed
// command and may report follow-on failures.
void expectOk(const CommandResult& r, const char* what) {
  ASSERT_EQ(r.status, 0) << what << ": " << r.err;
}

TEST(Interop, SequoiaOpensWhatWeSeal) {
  OpenPgpHome home;
  auto sealed = AsymEncryptAndSign(peer().publicText, ours().secretText, kPlaintext);
  ASSERT_TRUE(sealed.ok()) << sealed.error().what();
  // sq is given keys as files on each call and needs no keyring: the secret half of the recipient
  // to decrypt, the public half of the sender to verify.
  const auto key = home.write("peer.key", peer().secretOctets);
  const auto cert = home.write("ours.cert", ours().publicOctets);
  const auto msg = home.write("msg.pgp", sealed->Data);
  const auto sig = home.write("msg.sig", sealed->Signature);

  auto decrypted = home.sq({"decrypt", "--recipient-key", key, msg});
  expectOk(decrypted, "sq decrypt");
  EXPECT_EQ(decrypted.out, kPlaintext);
  // The signature is detached and covers the plaintext, so the tool needs the plaintext as a file
  // of its own, not the encrypted message.
  const auto plain = home.write("plain", kPlaintext);
  expectOk(home.sq({"verify", "--detached", sig, "--signer-cert", cert, plain}), "sq verify");
}

TEST(Interop, GnupgOpensWhatWeSeal) {
  OpenPgpHome home;
  auto sealed = AsymEncryptAndSign(peer().publicText, ours().secretText, kPlaintext);
  ASSERT_TRUE(sealed.ok()) << sealed.error().what();
  // gpg finds keys in the keyring of its home, so both must be imported before the message and the
  // signature are handed over.
  expectOk(home.gpg({"--import"}, peer().secretOctets), "gpg --import");
  expectOk(home.gpg({"--import"}, ours().publicOctets), "gpg --import");
  const auto msg = home.write("msg.gpg", sealed->Data);
  const auto sig = home.write("msg.sig", sealed->Signature);
  const auto plain = home.write("plain", kPlaintext);

  auto decrypted = home.gpg({"--decrypt", msg});
  expectOk(decrypted, "gpg --decrypt");
  EXPECT_EQ(decrypted.out, kPlaintext);
  // The status lines go to descriptor 1 so that they arrive in `out`. They are meant for programs,
  // unlike gpg's ordinary messages, which change with the language.
  auto verified = home.gpg({"--status-fd", "1", "--verify", sig, plain});
  expectOk(verified, "gpg --verify");
  EXPECT_NE(verified.out.find("[GNUPG:] GOODSIG"), std::string::npos) << verified.out;
}

// Their key pair: secret key octets (for them) and public key text (for us).
struct TheirKey {
  // A path, as sq's --signer-key expects, not the octets themselves. The file lies in the home it
  // was made in, so it is usable only while that home exists.
  std::string secretFile;
  std::string publicText;
};

TheirKey sequoiaKey(const OpenPgpHome& home, const std::string& suite) {
  const auto keyFile = (home.path() / ("sq-" + suite + ".key")).string();
  auto gen = home.sq({"key", "generate", "--userid", "<them@example.org>", "--cipher-suite", suite,
                      "--export", keyFile});
  EXPECT_EQ(gen.status, 0) << gen.err;
  // sq writes the public certificate in binary to standard output, the form that encodeKeyText
  // turns into the text our functions take.
  auto cert = home.sq({"key", "extract-cert", "--binary", keyFile});
  EXPECT_EQ(cert.status, 0) << cert.err;
  return {keyFile, encodeKeyText(cert.out)};
}

TEST(Interop, WeOpenWhatSequoiaSeals) {
  for (const std::string suite : {"cv25519", "rsa3k"}) {
    SCOPED_TRACE(suite);
    OpenPgpHome home;
    const TheirKey them = sequoiaKey(home, suite);
    const auto ourCert = home.write("ours.cert", ours().publicOctets);
    const auto plain = home.write("plain", kPlaintext);
    auto enc = home.sq({"encrypt", "--binary", "--recipient-cert", ourCert, plain});
    expectOk(enc, "sq encrypt");
    // Signs the plaintext file rather than the encrypted output, because our side checks the
    // signature after decrypting.
    auto sig = home.sq({"sign", "--binary", "--detached", "--signer-key", them.secretFile, plain});
    expectOk(sig, "sq sign");
    auto opened = AsymDecryptAndCheck(ours().secretText, them.publicText, enc.out, sig.out);
    ASSERT_TRUE(opened.ok()) << opened.error().what();
    EXPECT_EQ(*opened, kPlaintext);
  }
}

// Generates a key in gpg's home and returns its fingerprint.
std::string gnupgKey(const OpenPgpHome& home, const std::string& uid, const std::string& signAlgo,
                     const std::string& encryptAlgo) {
  // The primary key may only sign, and ed25519 could do nothing else; the subkey added below is
  // what receives encrypted data.
  auto gen = home.gpg({"--quick-gen-key", uid, signAlgo, "sign", "never"});
  EXPECT_EQ(gen.status, 0) << gen.err;
  auto list = home.gpg({"--with-colons", "--list-keys", uid});
  // The first "fpr" record belongs to the primary key. The newline in the pattern ties the match
  // to the start of a line.
  const auto at = list.out.find("\nfpr:");
  EXPECT_NE(at, std::string::npos);
  std::string fpr = list.out.substr(at + 1);
  fpr = fpr.substr(0, fpr.find('\n'));
  // The fingerprint is the first non-empty field after the record name. A line such as
  // "fpr:::::::::AB12:" becomes "AB12:" here, as the search from offset 3 skips the run of colons,
  // and "AB12" after the next cut.
  fpr = fpr.substr(fpr.find_first_not_of(':', 3));
  fpr = fpr.substr(0, fpr.find(':'));
  auto sub = home.gpg({"--quick-add-key", fpr, encryptAlgo, "encr", "never"});
  EXPECT_EQ(sub.status, 0) << sub.err;
  return fpr;
}

TEST(Interop, WeOpenWhatGnupgSeals) {
  // With --textmode gpg signs the text with its line ends turned into CR LF, while the message
  // keeps plain line feeds. The check must make the same conversion, or that case fails.
  struct Case {
    const char* name;
    const char* sign;
    const char* encrypt;
    std::vector<std::string> signOptions;
    std::vector<std::string> messageOptions;  // how gpg writes the message
  } cases[] = {
      {"ed25519", "ed25519", "cv25519", {}, {"--encrypt"}},
      {"rsa", "rsa2048", "rsa2048", {}, {"--encrypt"}},
      {"text signature", "ed25519", "cv25519", {"--textmode"}, {"--encrypt"}},
      // An embedded signature by a key we do not hold is ignored: the detached one decides.
      {"signed and encrypted", "ed25519", "cv25519", {}, {"--sign", "--encrypt"}},
      {"signed, not encrypted", "ed25519", "cv25519", {}, {"--sign"}},
      {"compressed, not encrypted",
       "ed25519",
       "cv25519",
       {},
       {"--compress-algo", "zlib", "--store"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPgpHome home;
    const std::string fpr = gnupgKey(home, "them <them@example.org>", c.sign, c.encrypt);
    expectOk(home.gpg({"--import"}, ours().publicOctets), "gpg --import");
    const auto plain = home.write("plain", kPlaintext);
    // Our key has just been imported and nobody has vouched for it in this home, so without the
    // "always" trust model gpg would not encrypt to it unattended. The local user matters only to
    // the cases that also sign.
    std::vector<std::string> encArgs = {
        "--trust-model", "always", "--recipient", ours().fingerprint,
        "--local-user",  fpr,      "--output",    "-"};
    encArgs.insert(encArgs.end(), c.messageOptions.begin(), c.messageOptions.end());
    // The file name goes last, after the options and commands of the case.
    encArgs.push_back(plain);
    auto enc = home.gpg(encArgs);
    expectOk(enc, "gpg (message)");
    std::vector<std::string> signArgs = {"--local-user", fpr, "--output", "-", "--detach-sign"};
    signArgs.insert(signArgs.begin(), c.signOptions.begin(), c.signOptions.end());
    signArgs.push_back(plain);
    auto sig = home.gpg(signArgs);
    expectOk(sig, "gpg --detach-sign");
    // Exported by fingerprint, so the text holds exactly the key that signed.
    auto pub = home.gpg({"--export", fpr});
    expectOk(pub, "gpg --export");
    auto opened = AsymDecryptAndCheck(ours().secretText, encodeKeyText(pub.out), enc.out, sig.out);
    ASSERT_TRUE(opened.ok()) << opened.error().what();
    EXPECT_EQ(*opened, kPlaintext);
  }
}

// Signatures that gpg makes with its own options: a weak hash, and a creation time ahead of
// the clock (gpg's --faked-system-time).
TEST(Interop, GnupgSignatureRules) {
  OpenPgpHome home;
  const std::string fpr = gnupgKey(home, "them <them@example.org>", "ed25519", "cv25519");
  auto pub = home.gpg({"--export", fpr});
  expectOk(pub, "gpg --export");
  const auto plain = home.write("plain", kPlaintext);
  // Sealed once and used for all cases: only its encrypted data is opened, together with gpg's
  // signature over the same plaintext. The signature by `peer` is not used.
  auto sealed = AsymEncryptAndSign(ours().publicText, peer().secretText, kPlaintext);
  ASSERT_TRUE(sealed.ok());
  const auto fakedTime = [](long offset) {
    // The exclamation mark freezes gpg's clock at the given second, so the creation time is
    // exactly the offset asked for.
    return std::to_string(static_cast<long>(std::time(nullptr)) + offset) + "!";
  };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool accepted;
  } cases[] = {
      {"SHA-256", {"--digest-algo", "SHA256"}, true},
      {"SHA-1", {"--digest-algo", "SHA1"}, false},
      {"one hour ahead", {"--faked-system-time", fakedTime(3600)}, true},
      {"three days ahead", {"--faked-system-time", fakedTime(3 * 86400)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    // The options of the case come first and the file last. The pointers are copied into strings
    // at once, so `fpr` need not outlive the loop.
    for (const char* a : {"--local-user", fpr.c_str(), "--output", "-", "--detach-sign"})
      args.emplace_back(a);
    args.push_back(plain);
    auto sig = home.gpg(args);
    expectOk(sig, "gpg --detach-sign");
    auto opened =
        AsymDecryptAndCheck(ours().secretText, encodeKeyText(pub.out), sealed->Data, sig.out);
    EXPECT_EQ(opened.ok(), c.accepted) << (opened.ok() ? "" : opened.error().what());
  }
}

// Encrypted data without integrity protection (tag 9), which gpg still writes on request.
TEST(Interop, UnprotectedEncryptedDataIsRefused) {
  OpenPgpHome home;
  expectOk(home.gpg({"--import"}, ours().publicOctets), "gpg --import");
  const auto plain = home.write("plain", kPlaintext);
  // --rfc2440 is what makes gpg leave out the integrity protection.
  auto enc = home.gpg({"--rfc2440", "--trust-model", "always", "--recipient", ours().fingerprint,
                       "--output", "-", "--encrypt", plain});
  expectOk(enc, "gpg --encrypt");
  // Without this check an empty output would also be refused below, and the test would pass for
  // the wrong reason.
  ASSERT_FALSE(enc.out.empty());
  // Supplies a valid signature over the same plaintext by the key that is passed in, so the
  // refusal can only come from the form of the encrypted data.
  auto sealed = AsymEncryptAndSign(ours().publicText, peer().secretText, kPlaintext);
  ASSERT_TRUE(sealed.ok());
  auto opened =
      AsymDecryptAndCheck(ours().secretText, peer().publicText, enc.out, sealed->Signature);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().what(),
            "Message decryption and sign failed: openpgp: unable to decrypt message");
}

}  // namespace
}  // namespace vevuzezu
