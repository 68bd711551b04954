#include "tests/support/openpgp_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "vevuzezu/asymcrypt/keytext.hpp"

extern char** environ;

namespace kesto::test {
namespace {

// Turns a librnp error code into an exception that names the failed call, so the callers can read
// as a straight list of steps.
void must(rnp_result_t rc, const char* what) {
  if (rc != RNP_SUCCESS)
    throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

// Owns one librnp context. Handles, inputs and outputs made with it are released by hand in the
// functions below, before it goes out of scope.
struct Ffi {
  rnp_ffi_t ffi = nullptr;
  Ffi() {
    must(rnp_ffi_create(&ffi, "GPG", "GPG"), "rnp_ffi_create");
    // librnp closes the descriptor with the ffi.
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Silences librnp's log. The descriptor is closed here only when librnp did not take it; if
    // /dev/null cannot be opened, the log stays where it was.
    if (fd >= 0 && rnp_ffi_set_log_fd(ffi, fd) != RNP_SUCCESS) close(fd);
  }
  ~Ffi() { rnp_ffi_destroy(ffi); }
};

// The flags choose the public or the secret half. Subkeys are exported along with the primary key,
// since the subkey is the one that encrypts. No armor is asked for, so the result is binary.
std::string exportKey(rnp_key_handle_t key, uint32_t flags) {
  rnp_output_t out = nullptr;
  must(rnp_output_to_memory(&out, 0), "rnp_output_to_memory");
  must(rnp_key_export(key, out, flags | RNP_KEY_EXPORT_SUBKEYS), "rnp_key_export");
  uint8_t* buf = nullptr;
  size_t len = 0;
  must(rnp_output_memory_get_buf(out, &buf, &len, false), "rnp_output_memory_get_buf");
  // The buffer was obtained without a copy and belongs to the output, so the octets must be copied
  // before the output is destroyed.
  std::string octets(reinterpret_cast<char*>(buf), len);
  rnp_output_destroy(out);
  return octets;
}

// The items AES256 and AES128 give ["AES256","AES128"], and no items give []. Nothing is escaped,
// so an item must not contain a quote or a backslash.
std::string jsonList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ",\"" : "\"") + items[i] + "\"";
  return s + "]";
}

}  // namespace

TestKey generateKey(const KeyOptions& o) {
  Ffi f;
  // A key made "now" is dated a minute back: RNP refuses a signature it finds even a second
  // in the future, and a slow key generation (RSA on a busy machine) can end in the next
  // second of the clock that checks it.
  const std::uint64_t created =
      o.createdAt != 0 ? o.createdAt : static_cast<std::uint64_t>(std::time(nullptr)) - 60;
  must(rnp_set_timestamp(f.ffi, created), "rnp_set_timestamp");
  std::ostringstream primary, sub;
  const bool rsa = o.kind == KeyOptions::Kind::rsa;
  primary << "{\"type\":" << (rsa ? "\"RSA\",\"length\":2048" : "\"EDDSA\"") << ",\"userid\":\""
          << o.userId << "\",\"usage\":[\"sign\",\"certify\"]";
  if (o.expiresAfter != 0) primary << ",\"expiration\":" << o.expiresAfter;
  if (!o.ciphers.empty()) primary << ",\"preferences\":{\"ciphers\":" << jsonList(o.ciphers) << "}";
  primary << "}";
  sub << "{\"type\":" << (rsa ? "\"RSA\",\"length\":2048" : "\"ECDH\",\"curve\":\"Curve25519\"")
      << ",\"usage\":[\"encrypt\"]";
  if (o.expiresAfter != 0) sub << ",\"expiration\":" << o.expiresAfter;
  sub << "}";
  const std::string json = "{\"primary\":" + primary.str() + ",\"sub\":" + sub.str() + "}";
  char* results = nullptr;
  must(rnp_generate_key_json(f.ffi, json.c_str(), &results), "rnp_generate_key_json");
  rnp_buffer_destroy(results);

  // The one primary key just made.
  rnp_identifier_iterator_t it = nullptr;
  must(rnp_identifier_iterator_create(f.ffi, &it, "fingerprint"), "iterator");
  rnp_key_handle_t key = nullptr;
  const char* fp = nullptr;
  while (rnp_identifier_iterator_next(it, &fp) == RNP_SUCCESS && fp != nullptr) {
    rnp_key_handle_t k = nullptr;
    must(rnp_locate_key(f.ffi, "fingerprint", fp, &k), "rnp_locate_key");
    bool isPrimary = false;
    rnp_key_is_primary(k, &isPrimary);
    if (isPrimary && key == nullptr) {
      key = k;
    } else {
      rnp_key_handle_destroy(k);
    }
  }
  rnp_identifier_iterator_destroy(it);
  if (key == nullptr) throw std::runtime_error("no primary key generated");

  TestKey t;
  t.publicOctets = exportKey(key, RNP_KEY_EXPORT_PUBLIC);
  t.secretOctets = exportKey(key, RNP_KEY_EXPORT_SECRET);
  char* fpr = nullptr;
  must(rnp_key_get_fprint(key, &fpr), "rnp_key_get_fprint");
  t.fingerprint = fpr;
  rnp_buffer_destroy(fpr);
  rnp_key_handle_destroy(key);
  t.publicText = vevuzezu::encodeKeyText(t.publicOctets);
  t.secretText = vevuzezu::encodeKeyText(t.secretOctets);
  return t;
}

// Imports the secret key into a fresh context and signs with its primary key. A nonzero `at` dates
// the signature; with 0 the system clock does.
std::string signDetached(std::string_view secretOctets, std::string_view data,
                         std::string_view hash, uint64_t at) {
  Ffi f;
  if (at != 0) must(rnp_set_timestamp(f.ffi, at), "rnp_set_timestamp");
  rnp_input_t keys = nullptr;
  // The false means librnp does not copy the octets, so they must stay alive until the input is
  // destroyed.
  must(rnp_input_from_memory(&keys, reinterpret_cast<const uint8_t*>(secretOctets.data()),
                             secretOctets.size(), false),
       "rnp_input_from_memory");
  must(rnp_import_keys(f.ffi, keys, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr),
       "rnp_import_keys");
  rnp_input_destroy(keys);
  rnp_identifier_iterator_t it = nullptr;
  must(rnp_identifier_iterator_create(f.ffi, &it, "fingerprint"), "iterator");
  const char* fp = nullptr;
  rnp_key_handle_t key = nullptr;
  // Stops at the first primary key. A subkey's handle is released and key set back to null, which
  // is what keeps the loop going.
  while (key == nullptr && rnp_identifier_iterator_next(it, &fp) == RNP_SUCCESS && fp != nullptr) {
    must(rnp_locate_key(f.ffi, "fingerprint", fp, &key), "rnp_locate_key");
    bool isPrimary = false;
    rnp_key_is_primary(key, &isPrimary);
    if (!isPrimary) {
      rnp_key_handle_destroy(key);
      key = nullptr;
    }
  }
  rnp_identifier_iterator_destroy(it);
  // An empty string_view may hold a null pointer. The address of this byte, with a length of 0,
  // gives librnp a valid pointer that it does not read from.
  static const uint8_t kEmpty = 0;
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  must(rnp_input_from_memory(&in,
                             data.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(data.data()),
                             data.size(), false),
       "rnp_input_from_memory");
  must(rnp_output_to_memory(&out, 0), "rnp_output_to_memory");
  rnp_op_sign_t op = nullptr;
  must(rnp_op_sign_detached_create(&op, f.ffi, in, out), "rnp_op_sign_detached_create");
  must(rnp_op_sign_add_signature(op, key, nullptr), "rnp_op_sign_add_signature");
  // A string_view need not end in a null character, so a temporary string supplies one for the
  // length of the call.
  must(rnp_op_sign_set_hash(op, std::string(hash).c_str()), "rnp_op_sign_set_hash");
  must(rnp_op_sign_set_armor(op, false), "rnp_op_sign_set_armor");
  must(rnp_op_sign_execute(op), "rnp_op_sign_execute");
  uint8_t* buf = nullptr;
  size_t len = 0;
  must(rnp_output_memory_get_buf(out, &buf, &len, false), "rnp_output_memory_get_buf");
  // Copied before the output that owns the buffer is destroyed.
  std::string sig(reinterpret_cast<char*>(buf), len);
  rnp_op_sign_destroy(op);
  rnp_input_destroy(in);
  rnp_output_destroy(out);
  rnp_key_handle_destroy(key);
  return sig;
}

// Collects the recipients' public keys in one keyring and then encrypts to each primary key found
// there. A recipient given twice is one key in the keyring and is added once, and the order is the
// keyring's, not the caller's.
std::string encryptWithRnp(const std::vector<std::string>& recipients, std::string_view data,
                           const EncryptOptions& options) {
  Ffi f;
  for (const auto& octets : recipients) {
    rnp_input_t keys = nullptr;
    must(rnp_input_from_memory(&keys, reinterpret_cast<const uint8_t*>(octets.data()),
                               octets.size(), false),
         "rnp_input_from_memory");
    must(rnp_import_keys(f.ffi, keys, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr), "rnp_import_keys");
    rnp_input_destroy(keys);
  }
  static const uint8_t kEmpty = 0;
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  must(rnp_input_from_memory(&in,
                             data.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(data.data()),
                             data.size(), false),
       "rnp_input_from_memory");
  must(rnp_output_to_memory(&out, 0), "rnp_output_to_memory");
  rnp_op_encrypt_t op = nullptr;
  must(rnp_op_encrypt_create(&op, f.ffi, in, out), "rnp_op_encrypt_create");
  rnp_identifier_iterator_t it = nullptr;
  must(rnp_identifier_iterator_create(f.ffi, &it, "fingerprint"), "iterator");
  const char* fp = nullptr;
  while (rnp_identifier_iterator_next(it, &fp) == RNP_SUCCESS && fp != nullptr) {
    rnp_key_handle_t key = nullptr;
    must(rnp_locate_key(f.ffi, "fingerprint", fp, &key), "rnp_locate_key");
    bool isPrimary = false;
    rnp_key_is_primary(key, &isPrimary);
    // Only the primary key is named; librnp itself picks the subkey that can encrypt. Adding the
    // subkeys as well would name a recipient twice.
    if (isPrimary) must(rnp_op_encrypt_add_recipient(op, key), "rnp_op_encrypt_add_recipient");
    rnp_key_handle_destroy(key);
  }
  rnp_identifier_iterator_destroy(it);
  // States outright that the message is to be encrypted without AEAD, rather than leaving it to
  // the library's default.
  must(rnp_op_encrypt_set_aead(op, "None"), "rnp_op_encrypt_set_aead");
  must(rnp_op_encrypt_set_compression(op, options.compression.c_str(), options.level),
       "rnp_op_encrypt_set_compression");
  must(rnp_op_encrypt_set_armor(op, false), "rnp_op_encrypt_set_armor");
  must(rnp_op_encrypt_execute(op), "rnp_op_encrypt_execute");
  uint8_t* buf = nullptr;
  size_t len = 0;
  must(rnp_output_memory_get_buf(out, &buf, &len, false), "rnp_output_memory_get_buf");
  std::string message(reinterpret_cast<char*>(buf), len);
  rnp_op_encrypt_destroy(op);
  rnp_input_destroy(in);
  rnp_output_destroy(out);
  return message;
}

// Starts the program directly, without a shell, so arguments need no quoting; argv[0] is searched
// for in PATH. The call returns once the child has closed both outputs, taken its input and ended.
CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input,
                         const std::vector<std::string>& env) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec leaves the child only the copies on 0, 1 and 2 made below. If it inherited the
  // writing end of its own input, it would not see the end of that input.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const auto& e : env) envStrings.push_back(e);
  // The pointers are taken only when envStrings is complete, because a growing vector moves its
  // strings and would leave them dangling.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. While it still held a writing end of the output pipes,
  // reading them would not come to an end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  CommandResult result;
  // posix_spawnp returns its error number directly. No child exists in this case, so there is
  // nothing to wait for and only the parent's ends are left to close.
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    result.err = "spawn failed";
    return result;
  }
  // Feed standard input while draining both outputs, so no pipe fills up.
  size_t written = 0;
  int inFd = inPipe[1];
  if (input.empty()) {
    // Closing at once tells a child that reads its input that there is none.
    close(inFd);
    inFd = -1;
  } else {
    // POLLOUT promises only some room. A blocking write of a large input could stall while the
    // child itself waits for its output to be read, and neither would move on.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen || inFd >= 0) {
    // Rebuilt in each round, so a descriptor that has been closed is no longer polled.
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) break;
    for (int i = 0; i < n; ++i) {
      // A hang-up counts as an event too, so a closed output is still read once more and its end
      // noticed below.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        // A write may take only part of the input; the next round goes on from this offset.
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      // 0 is the end of the output, and a read error is treated the same way.
      if (r <= 0) {
        close(fds[i].fd);
        (fds[i].fd == outPipe[0] ? outOpen : errOpen) = false;
      } else {
        (fds[i].fd == outPipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  int status = 0;
  // Waits only after the outputs are drained; the other way round, a child blocked on a full pipe
  // would not end.
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, unlike the 128 + signal of the server process helper.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

OpenPgpHome::OpenPgpHome() {
  // gpg warns about a home directory that others can access, so the permissions are replaced with
  // owner-only ones.
  std::filesystem::permissions(path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

OpenPgpHome::~OpenPgpHome() {
  // gpg starts an agent in the background for each home directory, and it would outlive the test.
  // It is stopped here while the directory still exists; the result is ignored.
  runCommand({"gpgconf", "--homedir", path().string(), "--kill", "gpg-agent"});
}

CommandResult OpenPgpHome::gpg(std::vector<std::string> args, std::string_view input) const {
  // The fixed options come before the caller's. Batch mode, no terminal and a passphrase passed
  // through loopback keep gpg from stopping to ask a question nobody can answer.
  std::vector<std::string> argv = {"gpg",          "--homedir", path().string(),   "--batch",
                                   "--no-tty",     "--yes",     "--pinentry-mode", "loopback",
                                   "--passphrase", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, input);
}

CommandResult OpenPgpHome::sq(std::vector<std::string> args, std::string_view input) const {
  std::vector<std::string> argv = {"sq"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, input, {"HOME=" + path().string()});
}

}  // namespace kesto::test
