// Generated keys must be read and accepted by other OpenPGP implementations: RNP (what
// this system itself uses), Sequoia's sq and GnuPG. Each check also runs on a key with one
// damaged signature, to show it can fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/vevuzezu/asymcrypt/key_packet_reader.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/keywriter.hpp"
#include "vevuzezu/asymcrypt/sha1.hpp"

namespace vevuzezu {
namespace {

namespace fs = std::filesystem;

// A directory removed with everything in it when the test ends.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and tmpl then holds the real name. If it fails, path_ stays empty, and that is the value the
  // fixture's SetUp tests for.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "keyinterop-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // The error_code overload reports a failed removal through ec instead of throwing, since an
  // exception leaving a destructor would end the program. An empty path_ means no directory was
  // made, so there is nothing to remove.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would name the same directory, and whichever object died first would delete it while
  // the other was still using it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // Just joins the name to the directory; nothing is created, so it serves both for inputs and for
  // files a tool is about to write.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A throwaway GnuPG home; its agent (started by secret key operations) is stopped first.
class GnupgHome {
 public:
  // The body of a destructor runs before its members are destroyed, so the home directory still
  // exists when gpgconf looks for the agent's socket. dir_ removes the directory afterwards.
  ~GnupgHome() {
    std::string cmd =
        "gpgconf --homedir '" + dir_.path().string() + "' --kill gpg-agent >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      // Nothing to stop or nothing started; the directory goes either way.
    }
  }
  // Builds the command line without running it; callers pass the result to run(). The args go in
  // unquoted, so a caller puts its own quotes round paths and adds its own redirections. The batch
  // and no-tty options keep gpg from waiting for an answer nobody will give.
  std::string gpg(const std::string& args) const {
    return "gpg --homedir '" + dir_.path().string() + "' --batch --no-tty " + args;
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A status of -1 means there is no exit code: the command could not be started or did not exit
// normally. Checks that expect 0 fail on it without a separate case.
struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and returns its exit status and standard output.
CommandResult run(const std::string& cmd) {
  CommandResult r;
  // popen hands the string to the shell and captures standard output alone. Callers choose what
  // happens to diagnostics: 2>&1 mixes them into out for the failure message, and 2>/dev/null
  // keeps out clean when it is compared or searched.
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // The pipe has been read to its end by now, so the child cannot block on a full pipe while
  // pclose waits for it. pclose returns a wait status, not an exit code: an exit with 2 has to be
  // unpacked by WEXITSTATUS to give 2.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement. The file is
// therefore complete on return, before a tool is started to read it.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A key pair's octets, a copy of the public key with the certification's last octet
// flipped, and the fingerprints as sq and gpg print them.
struct Keys {
  // The three octet strings are binary packets, not key text. badPub has the same length and
  // packet framing as pub.
  std::string pub, sec, badPub;
  std::string fingerprint, subkeyFingerprint;
};

// Computes a version 4 fingerprint independently of the key writer: SHA-1 over the octet 0x99, the
// body length in two octets with the high one first, and the public body. Primary key and subkey
// use the same prefix. The result is compared with what RNP, sq and gpg report.
std::string fingerprintHex(std::string_view publicBody) {
  std::string hashed;
  hashed += '\x99';
  // The Ed25519 primary body has 51 octets, so the two length octets are 0x00 and 0x33.
  hashed += static_cast<char>(publicBody.size() >> 8);
  hashed += static_cast<char>(publicBody.size() & 0xff);
  hashed.append(publicBody);
  auto d = pgp::sha1(hashed);
  return testing::hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

// Flips the last octet of the certification (packet 3), leaving lengths intact.
std::string damageCertification(const std::string& octets) {
  // The packets are parsed first to find where the third one ends. Anything other than five
  // packets returns an empty string, which keysFrom treats as failure.
  auto packets = testing::readPackets(octets);
  if (!packets || packets->size() != 5) return {};
  // After the loop this is the offset just past the third packet: the lengths of primary key, user
  // ID and certification added up, headers included.
  size_t end = 0;
  for (size_t i = 0; i < 3; ++i) {
    size_t body = (*packets)[i].body.size();
    // A packet takes one tag octet, a length field and its body. The length field has one octet
    // for bodies below 192, two below 8384 and five from there on. The 51-octet primary body gives
    // 1 + 1 + 51 = 53, and the 11-octet user ID gives 13, so the certification starts at offset
    // 66.
    end += 1 + (body < 192 ? 1 : body < 8384 ? 2 : 5) + body;
  }
  std::string bad = octets;
  // The last octet belongs to the signature's final MPI. Changing its lowest bit makes the
  // signature wrong while the packet still parses, so a reader has to verify the signature to
  // notice.
  bad[end - 1] = static_cast<char>(bad[end - 1] ^ 1);
  return bad;
}

// Builds everything the tests compare against from the octets alone, so both kinds of key go
// through the same steps. Octets that do not hold exactly five packets give nullopt.
std::optional<Keys> keysFrom(std::string pub, std::string sec) {
  Keys k;
  k.pub = std::move(pub);
  k.sec = std::move(sec);
  // Works from k.pub because the parameter pub has already been moved from.
  k.badPub = damageCertification(k.pub);
  auto packets = testing::readPackets(k.pub);
  if (!packets || packets->size() != 5 || k.badPub.empty()) return std::nullopt;
  // Packet 0 is the primary key and packet 3 the subkey; user ID and certification lie between
  // them, and the binding signature comes last.
  k.fingerprint = fingerprintHex((*packets)[0].body);
  k.subkeyFingerprint = fingerprintHex((*packets)[3].body);
  return k;
}

// Takes the octets from the key texts NewKeyPair returns, so the text encoding is part of what the
// other tools end up checking.
std::optional<Keys> generatedKeys() {
  auto pair = NewKeyPair();
  if (!pair.ok()) return std::nullopt;
  return keysFrom(*decodeKeyText(pair->Public), *decodeKeyText(pair->Private));
}

// MPIs drop leading zero octets, and readers must put them back: a key whose Ed25519 seed
// begins with zero octets and whose certification has an R or S value one octet short
// (one key in about 128 has that; this searches for one).
std::optional<Keys> shortMpiKeys() {
  // The bound keeps a broken search from running for ever. At one hit in about 128 keys, 10000
  // attempts would bring some 78 hits, so reaching the end points to a fault, not bad luck.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto secrets = std::make_unique<pgp::KeySecrets>();
    randombytes_buf(secrets->primarySeed.data(), 32);
    // Two leading zero octets leave at most 30 significant ones, so the seed's MPI is short on
    // every attempt. The signature values cannot be set this way and have to be searched for.
    secrets->primarySeed.data()[0] = 0;
    secrets->primarySeed.data()[1] = 0;
    randombytes_buf(secrets->subkeyScalar.data(), 32);
    auto key =
        pgp::buildKey(static_cast<uint32_t>(std::time(nullptr)), "name <mail>", std::move(secrets));
    // A key that cannot be built ends the search at once; trying again is reserved for keys that
    // are sound but have full-length signature values.
    if (!key.ok()) return std::nullopt;
    auto cert = testing::readSignature(key->certification);
    if (!cert || cert->mpis.size() != 2) return std::nullopt;
    // Both values at the full 32 octets means no shortened MPI in the certification, so another
    // key is tried. One short value is enough to go on.
    if (cert->mpis[0].size() == 32 && cert->mpis[1].size() == 32) continue;
    auto pub = pgp::serializePublicKey(pgp::publicPart(*key));
    auto sec = pgp::serializeSecretKey(*key);
    if (!pub.ok() || !sec.ok()) return std::nullopt;
    return keysFrom(*pub, *sec);
  }
  return std::nullopt;
}

// Every check runs on a key from NewKeyPair and on a key with shortened MPIs.
class KeyInterop : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs once before the tests of this suite, so they all share the same two keys and must not
  // change them. The optionals sit on the heap so that a failed generation can be kept and
  // reported by SetUp in each test that needs that key.
  static void SetUpTestSuite() {
    generated_ = new std::optional<Keys>(generatedKeys());
    shortMpis_ = new std::optional<Keys>(shortMpiKeys());
  }
  static void TearDownTestSuite() {
    delete generated_;
    delete shortMpis_;
    // Clearing the pointers lets the null check in SetUp catch a use after the suite has ended,
    // instead of reading freed memory.
    generated_ = shortMpis_ = nullptr;
  }
  // A fatal failure here keeps the test body from running. The tests can therefore use keys_ and
  // the files without checking them again.
  void SetUp() override {
    // Every parameter other than the exact string "generated" selects the key with short MPIs, so
    // a new parameter value needs its own branch here.
    const auto* keys = GetParam() == "generated" ? generated_ : shortMpis_;
    ASSERT_TRUE(keys != nullptr && keys->has_value()) << "no " << GetParam() << " key";
    // The three operators go from the pointer to the optional, to the Keys inside it, and back to
    // an address. keys_ does not own that object, which lives until TearDownTestSuite.
    keys_ = &**keys;
    ASSERT_FALSE(dir_.path().empty());
    // These files serve the command line tools; the RNP tests read the same octets from memory.
    writeFile(dir_.file("pub.pgp"), keys_->pub);
    writeFile(dir_.file("sec.pgp"), keys_->sec);
    writeFile(dir_.file("badpub.pgp"), keys_->badPub);
    writeFile(dir_.file("plain.txt"), kPlaintext);
  }

  // Compared octet for octet with what each decryption returns, so the newline at the end counts
  // too.
  static constexpr std::string_view kPlaintext = "a message for the generated key\n";
  static std::optional<Keys>* generated_;
  static std::optional<Keys>* shortMpis_;
  const Keys* keys_ = nullptr;
  // gtest makes a new fixture object for each test, so every test has its own directory and can
  // reuse names such as msg.pgp.
  TempDir dir_;
};
std::optional<Keys>* KeyInterop::generated_ = nullptr;
std::optional<Keys>* KeyInterop::shortMpis_ = nullptr;

// ---- RNP -------------------------------------------------------------------------------

struct FfiDeleter {
  // RNP handles are pointers to opaque structs, so remove_pointer_t in the aliases below lets
  // unique_ptr hold them directly. unique_ptr skips the deleter when the handle is null, so an
  // empty wrapper needs no special care.
  void operator()(rnp_ffi_t f) const { rnp_ffi_destroy(f); }
};
struct InputDeleter {
  void operator()(rnp_input_t i) const { rnp_input_destroy(i); }
};
struct OutputDeleter {
  void operator()(rnp_output_t o) const { rnp_output_destroy(o); }
};
struct KeyDeleter {
  void operator()(rnp_key_handle_t k) const { rnp_key_handle_destroy(k); }
};
struct UidDeleter {
  void operator()(rnp_uid_handle_t u) const { rnp_uid_handle_destroy(u); }
};
struct SigDeleter {
  void operator()(rnp_signature_handle_t s) const { rnp_signature_handle_destroy(s); }
};
using Ffi = std::unique_ptr<std::remove_pointer_t<rnp_ffi_t>, FfiDeleter>;
using Input = std::unique_ptr<std::remove_pointer_t<rnp_input_t>, InputDeleter>;
using Output = std::unique_ptr<std::remove_pointer_t<rnp_output_t>, OutputDeleter>;
using Key = std::unique_ptr<std::remove_pointer_t<rnp_key_handle_t>, KeyDeleter>;
using Uid = std::unique_ptr<std::remove_pointer_t<rnp_uid_handle_t>, UidDeleter>;
using Sig = std::unique_ptr<std::remove_pointer_t<rnp_signature_handle_t>, SigDeleter>;

// Takes over a string RNP allocated: its text is copied first, then RNP's buffer is released. The
// caller must not use s afterwards. A null s gives an empty string.
std::string rnpString(char* s) {
  std::string out = s ? s : "";
  rnp_buffer_destroy(s);
  return out;
}

// A fresh RNP context holding `octets`, with its diagnostics sent to /dev/null.
Ffi rnpWith(std::string_view octets, uint32_t flags) {
  rnp_ffi_t raw = nullptr;
  if (rnp_ffi_create(&raw, "GPG", "GPG") != RNP_SUCCESS) return nullptr;
  // Ownership is taken right after creation, so each early return below also destroys the context.
  Ffi ffi(raw);
  static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  rnp_ffi_set_log_fd(ffi.get(), devNull);
  rnp_input_t in = nullptr;
  // The last argument makes RNP copy the octets, so the view has to stay valid only during this
  // call.
  if (rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                            true) != RNP_SUCCESS) {
    return nullptr;
  }
  Input input(in);
  // The flags decide whether public keys, secret keys or both are taken from the octets. The input
  // is released on return, while the loaded keys stay in the context.
  if (rnp_load_keys(ffi.get(), "GPG", input.get(), flags) != RNP_SUCCESS) return nullptr;
  return ffi;
}

// Returns null both when the lookup fails and when no key has this fingerprint, so callers test
// the result before use. The handle refers to a key inside ffi and must be destroyed before it,
// which the tests ensure by declaring the context first.
Key locate(rnp_ffi_t ffi, const std::string& fingerprint) {
  rnp_key_handle_t k = nullptr;
  if (rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &k) != RNP_SUCCESS) return nullptr;
  return Key(k);
}

// The defaults are the failing values. A step in inspectWithRnp that is skipped or fails leaves
// its field false or empty, and the checks for a good key then report it.
struct RnpView {
  bool primaryValid = false;
  bool subkeyValid = false;
  bool certificationValid = false;
  bool bindingValid = false;
  std::string primaryAlg, primaryCurve, subkeyAlg, subkeyCurve, subkeyFingerprint, userId;
};

// Gathers RNP's verdicts into plain values, so one lookup serves the good and the damaged key
// alike. It asserts nothing itself.
RnpView inspectWithRnp(rnp_ffi_t ffi, const std::string& fingerprint) {
  RnpView v;
  Key primary = locate(ffi, fingerprint);
  if (!primary) return v;
  rnp_key_is_valid(primary.get(), &v.primaryValid);
  // One pointer serves all the string getters in turn: it is read only after a successful call,
  // and rnpString frees each string before the next one is fetched.
  char* s = nullptr;
  if (rnp_key_get_alg(primary.get(), &s) == RNP_SUCCESS) v.primaryAlg = rnpString(s);
  if (rnp_key_get_curve(primary.get(), &s) == RNP_SUCCESS) v.primaryCurve = rnpString(s);

  rnp_uid_handle_t u = nullptr;
  if (rnp_key_get_uid_handle_at(primary.get(), 0, &u) == RNP_SUCCESS) {
    Uid uid(u);
    if (rnp_key_get_uid_at(primary.get(), 0, &s) == RNP_SUCCESS) v.userId = rnpString(s);
    size_t count = 0;
    rnp_uid_get_signature_count(uid.get(), &count);
    rnp_signature_handle_t sg = nullptr;
    // Exactly one signature is required, so index 0 is sure to be the certification. A missing or
    // extra signature leaves certificationValid false.
    if (count == 1 && rnp_uid_get_signature_at(uid.get(), 0, &sg) == RNP_SUCCESS) {
      Sig sig(sg);
      v.certificationValid = rnp_signature_is_valid(sig.get(), 0) == RNP_SUCCESS;
    }
  }

  size_t subkeys = 0;
  rnp_key_get_subkey_count(primary.get(), &subkeys);
  rnp_key_handle_t sk = nullptr;
  // Again exactly one is expected: a second subkey would leave all the subkey fields at their
  // defaults.
  if (subkeys == 1 && rnp_key_get_subkey_at(primary.get(), 0, &sk) == RNP_SUCCESS) {
    Key subkey(sk);
    rnp_key_is_valid(subkey.get(), &v.subkeyValid);
    if (rnp_key_get_alg(subkey.get(), &s) == RNP_SUCCESS) v.subkeyAlg = rnpString(s);
    if (rnp_key_get_curve(subkey.get(), &s) == RNP_SUCCESS) v.subkeyCurve = rnpString(s);
    if (rnp_key_get_fprint(subkey.get(), &s) == RNP_SUCCESS) v.subkeyFingerprint = rnpString(s);
    size_t count = 0;
    rnp_key_get_signature_count(subkey.get(), &count);
    rnp_signature_handle_t sg = nullptr;
    // The subkey's single signature is the binding signature by the primary key. Checking it by
    // itself shows which signature failed, which the validity of the key as a whole would not.
    if (count == 1 && rnp_key_get_signature_at(subkey.get(), 0, &sg) == RNP_SUCCESS) {
      Sig sig(sg);
      v.bindingValid = rnp_signature_is_valid(sig.get(), 0) == RNP_SUCCESS;
    }
  }
  return v;
}

TEST_P(KeyInterop, RnpLoadsBothHalvesAndFindsTheSelfSignaturesValid) {
  struct Case {
    const char* name;
    const std::string* octets;
    uint32_t flags;
  };
  // The secret case asks for both kinds of key, so the same checks run on what the secret file
  // provides.
  const Case cases[] = {
      {"public", &keys_->pub, RNP_LOAD_SAVE_PUBLIC_KEYS},
      {"secret", &keys_->sec, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ffi ffi = rnpWith(*c.octets, c.flags);
    ASSERT_NE(ffi, nullptr);
    RnpView v = inspectWithRnp(ffi.get(), keys_->fingerprint);
    EXPECT_TRUE(v.primaryValid);
    EXPECT_TRUE(v.subkeyValid);
    EXPECT_TRUE(v.certificationValid);
    EXPECT_TRUE(v.bindingValid);
    EXPECT_EQ(v.primaryAlg, "EDDSA");
    EXPECT_EQ(v.primaryCurve, "Ed25519");
    EXPECT_EQ(v.subkeyAlg, "ECDH");
    EXPECT_EQ(v.subkeyCurve, "Curve25519");
    EXPECT_EQ(v.subkeyFingerprint, keys_->subkeyFingerprint);
    EXPECT_EQ(v.userId, "name <mail>");
  }

  Ffi secret = rnpWith(keys_->sec, RNP_LOAD_SAVE_SECRET_KEYS);
  ASSERT_NE(secret, nullptr);
  Key primary = locate(secret.get(), keys_->fingerprint);
  ASSERT_NE(primary, nullptr);
  // Both start at the opposite of the expected value, so a call that fails without writing its
  // result cannot pass the checks.
  bool haveSecret = false, isProtected = true;
  rnp_key_have_secret(primary.get(), &haveSecret);
  rnp_key_is_protected(primary.get(), &isProtected);
  EXPECT_TRUE(haveSecret);
  EXPECT_FALSE(isProtected);

  // The damaged certification is found invalid, so the checks above can fail.
  Ffi bad = rnpWith(keys_->badPub, RNP_LOAD_SAVE_PUBLIC_KEYS);
  // Loading still succeeds, because the damage lies in a signature value and not in the packet
  // structure.
  ASSERT_NE(bad, nullptr);
  RnpView v = inspectWithRnp(bad.get(), keys_->fingerprint);
  EXPECT_FALSE(v.certificationValid);
  // Without this, the check above could pass merely because the key was not found, since the
  // view's fields start out false. A valid binding shows that the inspection got as far as the
  // subkey.
  EXPECT_TRUE(v.bindingValid);
}

// JSON arrays compare element by element, so the order is tested as well as the content: the first
// entry is the most preferred. The same lists appear as octets in keypair_test.cpp: 9, 7 for
// ciphers, 8 for hashes and 0, 2 for compression.
TEST_P(KeyInterop, RnpPreferencesAreAes256ThenAes128) {
  Ffi ffi = rnpWith(keys_->pub, RNP_LOAD_SAVE_PUBLIC_KEYS);
  ASSERT_NE(ffi, nullptr);
  Key primary = locate(ffi.get(), keys_->fingerprint);
  ASSERT_NE(primary, nullptr);
  char* json = nullptr;
  ASSERT_EQ(rnp_key_to_json(primary.get(), RNP_JSON_SIGNATURES, &json), RNP_SUCCESS);
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // turns into an ordinary test failure.
  auto doc = nlohmann::json::parse(rnpString(json), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_EQ(doc["signatures"].size(), 1u) << doc.dump(2);
  const auto& prefs = doc["signatures"][0]["preferences"];
  EXPECT_EQ(prefs["ciphers"], nlohmann::json({"AES256", "AES128"})) << doc.dump(2);
  EXPECT_EQ(prefs["hashes"], nlohmann::json({"SHA256"})) << doc.dump(2);
  EXPECT_EQ(prefs["compression"], nlohmann::json({"Uncompressed", "ZLIB"})) << doc.dump(2);
  EXPECT_EQ(doc["signatures"][0]["type"], "certification (positive)");
}

Output memoryOutput() {
  rnp_output_t o = nullptr;
  // A limit of 0 lets the memory output grow as needed.
  if (rnp_output_to_memory(&o, 0) != RNP_SUCCESS) return nullptr;
  return Output(o);
}

std::string outputBytes(rnp_output_t o) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  // The final false leaves the buffer with the output object, so the octets are copied into the
  // returned string and nothing has to be freed. An error gives an empty string.
  if (rnp_output_memory_get_buf(o, &buf, &len, false) != RNP_SUCCESS) return {};
  return {reinterpret_cast<const char*>(buf), len};
}

Input memoryInput(std::string_view data) {
  rnp_input_t in = nullptr;
  if (rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            true) != RNP_SUCCESS) {
    return nullptr;
  }
  return Input(in);
}

TEST_P(KeyInterop, RnpEncryptsToThePublicKeyAndDecryptsWithTheSecretKey) {
  // Two separate contexts keep the halves apart: what encrypts has no secret key at hand, and the
  // same public context can later show that decryption fails without one.
  Ffi pubFfi = rnpWith(keys_->pub, RNP_LOAD_SAVE_PUBLIC_KEYS);
  Ffi secFfi = rnpWith(keys_->sec, RNP_LOAD_SAVE_SECRET_KEYS);
  ASSERT_NE(pubFfi, nullptr);
  ASSERT_NE(secFfi, nullptr);

  Input in = memoryInput(kPlaintext);
  Output out = memoryOutput();
  Key recipient = locate(pubFfi.get(), keys_->fingerprint);
  ASSERT_TRUE(in && out && recipient);
  rnp_op_encrypt_t op = nullptr;
  ASSERT_EQ(rnp_op_encrypt_create(&op, pubFfi.get(), in.get(), out.get()), RNP_SUCCESS);
  // Declared after the input, the output and the contexts, the guard is destroyed before them, so
  // the operation is gone before the objects it refers to.
  std::unique_ptr<std::remove_pointer_t<rnp_op_encrypt_t>, decltype(&rnp_op_encrypt_destroy)>
      opGuard(op, &rnp_op_encrypt_destroy);
  // The primary key is named as recipient, though its flags allow just certifying and signing. RNP
  // has to find the encryption subkey through it, so a subkey with wrong flags would show up here.
  ASSERT_EQ(rnp_op_encrypt_add_recipient(op, recipient.get()), RNP_SUCCESS);
  ASSERT_EQ(rnp_op_encrypt_execute(op), RNP_SUCCESS);
  std::string encrypted = outputBytes(out.get());
  ASSERT_FALSE(encrypted.empty());

  Input encIn = memoryInput(encrypted);
  Output plainOut = memoryOutput();
  ASSERT_TRUE(encIn && plainOut);
  ASSERT_EQ(rnp_decrypt(secFfi.get(), encIn.get(), plainOut.get()), RNP_SUCCESS);
  EXPECT_EQ(outputBytes(plainOut.get()), kPlaintext);

  // The public half alone cannot decrypt.
  Input encIn2 = memoryInput(encrypted);
  Output plainOut2 = memoryOutput();
  EXPECT_NE(rnp_decrypt(pubFfi.get(), encIn2.get(), plainOut2.get()), RNP_SUCCESS);
}

TEST_P(KeyInterop, RnpSignsWithTheSecretKeyAndVerifiesWithThePublicKey) {
  Ffi secFfi = rnpWith(keys_->sec, RNP_LOAD_SAVE_SECRET_KEYS);
  Ffi pubFfi = rnpWith(keys_->pub, RNP_LOAD_SAVE_PUBLIC_KEYS);
  ASSERT_TRUE(secFfi && pubFfi);
  Key signer = locate(secFfi.get(), keys_->fingerprint);
  Input in = memoryInput(kPlaintext);
  Output sigOut = memoryOutput();
  ASSERT_TRUE(signer && in && sigOut);
  rnp_op_sign_t op = nullptr;
  ASSERT_EQ(rnp_op_sign_detached_create(&op, secFfi.get(), in.get(), sigOut.get()), RNP_SUCCESS);
  std::unique_ptr<std::remove_pointer_t<rnp_op_sign_t>, decltype(&rnp_op_sign_destroy)> opGuard(
      op, &rnp_op_sign_destroy);
  // The null argument says that no handle to the new signature is wanted; the key's defaults
  // apply.
  ASSERT_EQ(rnp_op_sign_add_signature(op, signer.get(), nullptr), RNP_SUCCESS);
  ASSERT_EQ(rnp_op_sign_execute(op), RNP_SUCCESS);
  std::string signature = outputBytes(sigOut.get());

  struct Case {
    std::string data;
    bool valid;
  };
  // The second text was not signed, so verification must fail for it. This shows that the first
  // result depends on the data.
  const Case cases[] = {{std::string(kPlaintext), true}, {"another message\n", false}};
  for (const auto& c : cases) {
    // Both inputs are made anew for each case, because verification reads the streams to their
    // end.
    Input data = memoryInput(c.data);
    Input sig = memoryInput(signature);
    rnp_op_verify_t vop = nullptr;
    ASSERT_EQ(rnp_op_verify_detached_create(&vop, pubFfi.get(), data.get(), sig.get()),
              RNP_SUCCESS);
    std::unique_ptr<std::remove_pointer_t<rnp_op_verify_t>, decltype(&rnp_op_verify_destroy)>
        vopGuard(vop, &rnp_op_verify_destroy);
    EXPECT_EQ(rnp_op_verify_execute(vop) == RNP_SUCCESS, c.valid) << c.data;
  }
}

// ---- Sequoia ---------------------------------------------------------------------------

TEST_P(KeyInterop, SqReadsThePacketsAndAcceptsTheKey) {
  for (const char* file : {"pub.pgp", "sec.pgp"}) {
    SCOPED_TRACE(file);
    // Diagnostics are dropped so that the searches below see the report alone.
    CommandResult dump = run("sq packet dump '" + dir_.file(file) + "' 2>/dev/null");
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_NE(dump.out.find("Fingerprint: " + keys_->fingerprint), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("Value: name <mail>"), std::string::npos) << dump.out;

    CommandResult inspect = run("sq inspect '" + dir_.file(file) + "' 2>/dev/null");
    ASSERT_EQ(inspect.status, 0) << inspect.out;
    EXPECT_NE(inspect.out.find("Fingerprint: " + keys_->fingerprint), std::string::npos)
        << inspect.out;
    EXPECT_NE(inspect.out.find("Subkey: " + keys_->subkeyFingerprint), std::string::npos)
        << inspect.out;
    EXPECT_NE(inspect.out.find("UserID: name <mail>"), std::string::npos) << inspect.out;
    // The damaged key further down must produce this same word, which shows that its absence here
    // means something.
    EXPECT_EQ(inspect.out.find("Invalid"), std::string::npos) << inspect.out;
    // These words stand for the flag octets 0x03 on the primary key and 0x0C on the subkey.
    EXPECT_NE(inspect.out.find("Key flags: certification, signing"), std::string::npos)
        << inspect.out;
    EXPECT_NE(inspect.out.find("Key flags: transport encryption, data-at-rest encryption"),
              std::string::npos)
        << inspect.out;
  }
  CommandResult secret = run("sq inspect '" + dir_.file("sec.pgp") + "' 2>/dev/null");
  EXPECT_NE(secret.out.find("Transferable Secret Key"), std::string::npos) << secret.out;
  EXPECT_NE(secret.out.find("Secret key: Unencrypted"), std::string::npos) << secret.out;

  // The verdict is looked for in the report; the exit status is not part of this check.
  CommandResult bad = run("sq inspect '" + dir_.file("badpub.pgp") + "' 2>/dev/null");
  EXPECT_NE(bad.out.find("Invalid"), std::string::npos) << bad.out;
}

TEST_P(KeyInterop, SqEncryptsToThePublicKeyAndDecryptsWithTheSecretKey) {
  CommandResult enc = run("sq encrypt --recipient-cert '" + dir_.file("pub.pgp") + "' --output '" +
                          dir_.file("msg.pgp") + "' '" + dir_.file("plain.txt") + "' 2>&1");
  ASSERT_EQ(enc.status, 0) << enc.out;
  // Here standard output is the decrypted message itself, so diagnostics must not be mixed into
  // it.
  CommandResult dec = run("sq decrypt --recipient-key '" + dir_.file("sec.pgp") + "' '" +
                          dir_.file("msg.pgp") + "' 2>/dev/null");
  ASSERT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(dec.out, kPlaintext);

  // A public key has nothing to decrypt with.
  CommandResult fail = run("sq decrypt --recipient-key '" + dir_.file("pub.pgp") + "' '" +
                           dir_.file("msg.pgp") + "' 2>/dev/null");
  EXPECT_NE(fail.status, 0);
}

// ---- GnuPG -----------------------------------------------------------------------------

TEST_P(KeyInterop, GpgImportsTheKeyAndChecksBothSelfSignatures) {
  for (const char* file : {"pub.pgp", "sec.pgp"}) {
    SCOPED_TRACE(file);
    GnupgHome home;
    // The home is new for each file. In a shared one, the second import would merely be merged
    // into the key already there.
    CommandResult imp = run(home.gpg("--import '" + dir_.file(file) + "' 2>&1"));
    ASSERT_EQ(imp.status, 0) << imp.out;
    CommandResult sigs =
        run(home.gpg("--with-colons --check-sigs " + keys_->fingerprint + " 2>&1"));
    ASSERT_EQ(sigs.status, 0) << sigs.out;
    // Two verified signatures ("sig:!"), the certification and the binding; none bad.
    size_t good = 0;
    // The leading newline ties the match to the start of a line, so the text cannot match inside
    // another field. Searching on from at + 1 steps past the match just counted.
    for (size_t at = sigs.out.find("\nsig:!:"); at != std::string::npos;
         at = sigs.out.find("\nsig:!:", at + 1)) {
      ++good;
    }
    EXPECT_EQ(good, 2u) << sigs.out;
    EXPECT_EQ(sigs.out.find("\nsig:-:"), std::string::npos) << sigs.out;
    // In gpg's colon format the fingerprint is field 10, hence the nine colons after the record
    // name.
    EXPECT_NE(sigs.out.find("\nfpr:::::::::" + keys_->subkeyFingerprint + ":"), std::string::npos)
        << sigs.out;
    EXPECT_NE(sigs.out.find("::name <mail>:"), std::string::npos) << sigs.out;
  }

  // The key with the damaged certification has no usable user ID and is not imported.
  GnupgHome home;
  CommandResult imp = run(home.gpg("--import '" + dir_.file("badpub.pgp") + "' 2>&1"));
  // The message is checked as well as the missing key, so an import that failed for some other
  // reason does not pass.
  EXPECT_NE(imp.out.find("bad signature"), std::string::npos) << imp.out;
  CommandResult list = run(home.gpg("--list-keys " + keys_->fingerprint + " 2>&1"));
  EXPECT_NE(list.status, 0) << list.out;
}

TEST_P(KeyInterop, GpgDecryptsWithTheSecretKeyAndSignsForSq) {
  GnupgHome home;
  CommandResult imp = run(home.gpg("--import '" + dir_.file("sec.pgp") + "' 2>&1"));
  ASSERT_EQ(imp.status, 0) << imp.out;
  EXPECT_NE(imp.out.find("secret keys imported: 1"), std::string::npos) << imp.out;

  // sq encrypts, gpg decrypts: gpg reads the Curve25519 secret as sq's encryption expects.
  CommandResult enc = run("sq encrypt --recipient-cert '" + dir_.file("pub.pgp") + "' --output '" +
                          dir_.file("msg.pgp") + "' '" + dir_.file("plain.txt") + "' 2>&1");
  ASSERT_EQ(enc.status, 0) << enc.out;
  CommandResult dec = run(home.gpg("--decrypt '" + dir_.file("msg.pgp") + "' 2>/dev/null"));
  // gpg's diagnostics were dropped to keep the plaintext clean, so there is nothing useful to
  // print on failure.
  ASSERT_EQ(dec.status, 0);
  EXPECT_EQ(dec.out, kPlaintext);

  // gpg signs with the Ed25519 secret, sq verifies against the public key.
  CommandResult sign =
      run(home.gpg("--local-user " + keys_->fingerprint + " --output '" + dir_.file("plain.sig") +
                   "' --detach-sign '" + dir_.file("plain.txt") + "' 2>&1"));
  ASSERT_EQ(sign.status, 0) << sign.out;
  CommandResult verify = run("sq verify --signer-cert '" + dir_.file("pub.pgp") + "' --detached '" +
                             dir_.file("plain.sig") + "' '" + dir_.file("plain.txt") + "' 2>&1");
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("1 good signature"), std::string::npos) << verify.out;
}

// The parameter doubles as the test name's suffix, where gtest accepts letters, digits and
// underscores, hence short_mpis without a hyphen.
INSTANTIATE_TEST_SUITE_P(Keys, KeyInterop, ::testing::Values("generated", "short_mpis"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace vevuzezu
