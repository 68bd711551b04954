#pragma once
// The real kestosrv binary for process-level tests: started in a working directory of
// the test's choice (a fresh temporary one by default) on a loopback port reserved for it
// (see ReservedPort), with its
// standard output and error captured to files there. Killed when the object goes away;
// a test process that dies takes the server with it (SIGKILL on the parent's death).
// The inherited environment is kept except every KESTOSRV_ variable, so a developer's
// own settings never leak into a test; NO_COLOR is set so the output is plain text.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/free_port.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestotest {

class KestosrvProcess {
 public:
  struct Options {
    // Added to the environment, verbatim.
    std::map<std::string, std::string> env;
    // When `env` lacks KESTOSRV__LISTENPORT: reserve a port and set it there, or
    // (false) leave the port to the configuration files and wait on `port`. The same
    // for KESTOSRV__METRICSPORT (the operators' listener), whose port metricsPort() tells.
    bool choosePort = true;
    int port = 0;
    // The server binary. Empty: the one of the build tree this test program belongs to
    // (test programs live in <build>/tests, the server in <build>/kestosrv/kestosrv); a
    // test program can pass KESTOSRV_BINARY instead.
    std::string binary;
    // Where the server runs; must exist and outlive the process. Empty: a fresh
    // temporary directory owned by this object.
    std::filesystem::path workDir;
    // Start a redis-server of its own for the process and point "storage" at it, unless
    // `env` names KESTOSRV__STORAGE.
    bool withRedis = true;
  };

  explicit KestosrvProcess(Options options);  // starts the process; throws when it cannot
  ~KestosrvProcess();
  KestosrvProcess(const KestosrvProcess&) = delete;
  KestosrvProcess& operator=(const KestosrvProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The operators' listener's port as the environment set it; 0 when it did not.
  int metricsPort() const { return metricsPort_; }
  // The "storage" value the process was given through the environment, if any.
  const std::string& storage() const { return storage_; }
  const std::filesystem::path& workDir() const { return workDir_; }

  // True once the port accepts connections; false when the process exited first or the
  // time ran out.
  bool waitForPort(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit status (or 128 + signal) once the process has ended; nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // True once `needle` shows up in the standard output.
  bool waitForOutput(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGKILL and reap; idempotent.
  void kill();
  // Sends `signo` (SIGTERM...) to a running process; waitExit() reaps it.
  void signal(int signo);

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // The messages of the console lines so far: "<time> <TAG> <message>" → message, for
  // the lines whose tag is `tag` ("INF", "DBG", ...), or every line's when `tag` is empty.
  std::vector<std::string> messages(std::string_view tag = {}) const;

 private:
  std::optional<ReservedPort> reserved_;  // the chosen port, held until the server is gone
  std::optional<ReservedPort> reservedMetrics_;
  int metricsPort_ = 0;
  std::unique_ptr<RedisServer> redis_;  // stopped after the server
  std::string storage_;
  std::optional<TempDir> ownDir_;
  std::filesystem::path workDir_;
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One HTTP/1.1 exchange on a fresh connection to 127.0.0.1:port (Connection: close). An
// answer that closes the connection is returned once the server closed it (at most 10 s
// later): the server is then done with the request, a pull's settling included.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as the server spelled them
  std::string body;
};
HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::string_view body = {});

}  // namespace kestotest
