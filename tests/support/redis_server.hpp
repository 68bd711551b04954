#pragma once
// A real redis-server for tests: started on a loopback port reserved for it (see
// ReservedPort) in a temporary directory, with persistence off. It is stopped and the
// directory removed when the object goes away; a test process that dies takes the server
// with it (the child gets SIGKILL when the thread that started it exits), so nothing
// outlives a crashed test.
//
// Usage: one RedisServer per test suite, or derive the test fixture from RedisTest,
// which shares one server across a suite and flushes every database before each test.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/free_port.hpp"
#include "tests/support/test_certificates.hpp"
#include "vevuzezu/server/store/reply.hpp"

namespace kestotest {

// What a server asks of its clients beyond plain TCP, and how the fixture's own command()
// meets it.
struct RedisAccess {
  // The fixture authenticates with these (AUTH [user] password) when the password is set;
  // the server's own requirements come with the extra arguments (--requirepass, --user).
  std::string user;
  std::string password;
  // Set: the server speaks TLS only (--port 0, --tls-port on port()) with the server
  // certificate of these, clients' certificates optional unless the extra arguments say
  // "--tls-auth-clients yes". Must outlive the server.
  const TestCertificates* tls = nullptr;
};

class RedisServer {
 public:
  // Starts the server and waits until it answers PING (NOAUTH counts as an answer);
  // throws std::runtime_error (with the server's log) when it cannot start. `extraArgs`
  // are appended to the command line ("--requirepass", "secret").
  explicit RedisServer(std::vector<std::string> extraArgs = {}, RedisAccess access = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return reserved_.port(); }
  // "127.0.0.1:<port>", as StoreOptions::address takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  bool running() const { return pid_ > 0; }

  // SIGTERM and wait; the port stays reserved for start() (nobody else can take it).
  void stop();
  // SIGKILL: dies at once, like a crash, without answering anything still queued.
  void kill();
  // Starts again on the same port and directory after stop(); waits until it answers.
  void start();
  // Freezes the process (SIGSTOP): connections are still accepted by the kernel, but
  // nothing is answered until resume(). stop() resumes first.
  void pause();
  void resume();

  // Runs one command on a fresh connection of its own (hiredis, synchronous; over TLS and
  // authenticated as RedisAccess says), so checks do not go through the client under
  // test. Throws when the server cannot be reached.
  vevuzezu::server::Reply command(const std::vector<std::string>& args) const;
  void flushAll() const;
  // The server's log so far, for failure messages.
  std::string log() const;

 private:
  void spawn();
  void waitReady();

  ReservedPort reserved_;
  std::vector<std::string> extraArgs_;
  RedisAccess access_;
  std::string dir_;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// GoogleTest fixture: one server for the whole suite, every database flushed in SetUp.
class RedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static RedisServer& redis();

 private:
  static std::unique_ptr<RedisServer> server_;
};

}  // namespace kestotest
