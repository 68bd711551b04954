#pragma once
// Test helpers for OpenPGP: keys made with RNP's generator (for any creation time,
// expiry or preferences), detached signatures made with RNP's signer, and a throwaway
// home directory in which the `sq` and `gpg` command-line tools run.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace kesto::test {

struct TestKey {
  std::string publicOctets;  // binary transferable public key
  std::string secretOctets;  // binary transferable secret key, unprotected
  std::string publicText;    // key texts of the two
  std::string secretText;
  std::string fingerprint;  // primary, upper-case hex
};

struct KeyOptions {
  enum class Kind { ed25519, rsa } kind = Kind::ed25519;
  uint64_t createdAt = 0;            // Unix seconds; 0 = a minute ago
  uint32_t expiresAfter = 0;         // seconds after creation; 0 = never
  std::vector<std::string> ciphers;  // preferred ciphers ("AES128", ...); empty = RNP's
  std::string userId = "test <test@example.org>";
};

// Generates a primary signing key with an encryption subkey (EdDSA/ECDH on the 25519
// curves, or RSA 2048 for both).
TestKey generateKey(const KeyOptions& options = {});

// A detached signature of `data` by the secret key, made by RNP with `hash` and with its
// clock set to `at` (0 = now): the signature's creation time.
std::string signDetached(std::string_view secretOctets, std::string_view data,
                         std::string_view hash = "SHA512", uint64_t at = 0);

struct EncryptOptions {
  std::string compression = "Uncompressed";  // RNP's names: "ZIP", "ZLIB", ...
  int level = 0;                             // compression level
};

// `data` encrypted by RNP to the primary key of each of `recipients` (public key octets):
// binary, one session key packet per recipient, version 1 integrity-protected data, no
// signature.
std::string encryptWithRnp(const std::vector<std::string>& recipients, std::string_view data,
                           const EncryptOptions& options = {});

struct CommandResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up in PATH) with `input` on standard input and the
// variables `env` ("NAME=value") added to the environment.
CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input = {},
                         const std::vector<std::string>& env = {});

using kestotest::TempDir;

// A throwaway GnuPG home (its agent is stopped on destruction); also serves `sq`, which
// is given explicit key files and keeps no state here.
class OpenPgpHome : public TempDir {
 public:
  OpenPgpHome();
  ~OpenPgpHome();
  // gpg with --homedir, --batch, an empty passphrase and the given arguments.
  CommandResult gpg(std::vector<std::string> args, std::string_view input = {}) const;
  CommandResult sq(std::vector<std::string> args, std::string_view input = {}) const;
};

}  // namespace kesto::test
