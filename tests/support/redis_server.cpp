#include "tests/support/redis_server.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/redis_tls_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestotest {

namespace {

using vevuzezu::server::Reply;

// With these deleters, command() releases its connection and reply also when it throws.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extraArgs, RedisAccess access)
    : extraArgs_(std::move(extraArgs)), access_(std::move(access)) {
  std::string templ = (std::filesystem::temp_directory_path() / "kesto-redis-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  dir_ = templ;
  // The port is reserved for this object, so no other process can take it first.
  try {
    spawn();
    waitReady();
  } catch (const std::exception&) {
    stop();
    std::string text = log();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("redis-server did not start:\n" + text);
  }
}

RedisServer::~RedisServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::spawn() {
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   std::to_string(port()),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--enable-debug-command",
                                   "local",
                                   "--logfile",
                                   ""};
  if (access_.tls != nullptr) {
    const TestCertificates& t = *access_.tls;
    args[2] = "0";  // no plain port
    args.insert(args.end(),
                {"--tls-port", std::to_string(port()), "--tls-cert-file", t.serverCertificate(),
                 "--tls-key-file", t.serverKey(), "--tls-ca-cert-file", t.caFile()});
    if (std::find(extraArgs_.begin(), extraArgs_.end(), "--tls-auth-clients") == extraArgs_.end()) {
      args.insert(args.end(), {"--tls-auth-clients", "optional"});
    }
  }
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = dir_ + "/redis.log";
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  paused_ = false;
}

void RedisServer::waitReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has exited, a failed exec included, is collected here. pid_ is cleared so that
    // stop() cannot signal a process that later gets the same number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited");
    }
    try {
      const Reply pong = command({"PING"});
      // A server started with --requirepass answers NOAUTH: it answers all the same.
      if (pong.isStatus() || (pong.isError() && pong.str().starts_with("NOAUTH"))) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server did not answer within 10 s");
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued, so the wait below would run
  // its full 5 s.
  if (paused_) resume();
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

// SIGKILL also ends a paused process, so no resume is needed, only the flag is cleared.
void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  paused_ = false;
}

void RedisServer::start() {
  if (pid_ > 0) return;
  spawn();
  waitReady();
}

void RedisServer::pause() {
  if (pid_ > 0 && !paused_) {
    ::kill(pid_, SIGSTOP);
    paused_ = true;
  }
}

void RedisServer::resume() {
  if (pid_ > 0 && paused_) {
    ::kill(pid_, SIGCONT);
    paused_ = false;
  }
}

Reply RedisServer::command(const std::vector<std::string>& args) const {
  std::vector<std::vector<std::string>> commands;
  if (!access_.password.empty()) {
    commands.push_back(access_.user.empty()
                           ? std::vector<std::string>{"AUTH", access_.password}
                           : std::vector<std::string>{"AUTH", access_.user, access_.password});
  }
  commands.push_back(args);
  if (access_.tls != nullptr) return tlsRedisCommands(port(), *access_.tls, commands);
  timeval tv{2, 0};
  std::unique_ptr<redisContext, ContextFree> c(redisConnectWithTimeout("127.0.0.1", port(), tv));
  if (!c || c->err) {
    throw std::runtime_error("cannot reach redis-server: " + std::string(c ? c->errstr : "?"));
  }
  redisSetTimeout(c.get(), tv);
  Reply last = Reply::nil();
  for (const auto& one : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : one) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    std::unique_ptr<redisReply, ReplyFree> r(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(one.size()), argv.data(), lens.data())));
    if (!r) throw std::runtime_error("redis command failed: " + std::string(c->errstr));
    last = fromHiredis(r.get());
    if (last.isError()) break;
  }
  return last;
}

void RedisServer::flushAll() const {
  auto r = command({"FLUSHALL"});
  if (!r.isStatus()) throw std::runtime_error("FLUSHALL failed: " + r.str());
}

std::string RedisServer::log() const { return readAll(dir_ + "/redis.log"); }

std::unique_ptr<RedisServer> RedisTest::server_;

void RedisTest::SetUpTestSuite() {
  if (!server_) server_ = std::make_unique<RedisServer>();
}

void RedisTest::TearDownTestSuite() { server_.reset(); }

void RedisTest::SetUp() {
  ASSERT_TRUE(server_) << "redis-server did not start";
  // An earlier test may have left the server stopped or paused. running() is true for a paused
  // one, so resume is called separately, and both come before the flush, which needs an answer.
  if (!server_->running()) server_->start();
  server_->resume();
  server_->flushAll();
}

RedisServer& RedisTest::redis() { return *server_; }

}  // namespace kestotest
