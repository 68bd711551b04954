/*
 * Starts a server binary as a child process for a test, watches it and talks HTTP to it. The
 * constructor settles ports, storage and environment first and forks last; after that the wait
 * methods poll the child, its port or its captured output until a deadline. They share status_,
 * which stays empty until the child is reaped and from then on keeps kill(), signal() and
 * waitExit() away from a pid the system may have given to another process. httpRequest needs no
 * process object, only a loopback port.
 */
#include "tests/support/kestosrv_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;  // NOLINT: POSIX

namespace kestotest {

namespace fs = std::filesystem;

namespace {

// Makes a real TCP connection and closes it at once, so the server sees a client that sends
// nothing. A refused connection is just false, which lets waitForPort ask again.
bool portAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 137. -1
// stands for a raw status that is neither.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

// The options are taken by value because the chosen ports and the storage address are written back
// into options.env, which later becomes the child's environment. An entry the caller put there
// wins over a reserved one. The checks that throw come before the fork, so they leave no child
// behind.
KestosrvProcess::KestosrvProcess(Options options) {
  if (options.workDir.empty()) {
    ownDir_.emplace();
    workDir_ = ownDir_->path();
  } else {
    workDir_ = options.workDir;
  }
  if (options.choosePort && !options.env.contains("KESTOSRV__LISTENPORT")) {
    reserved_.emplace();
    options.env["KESTOSRV__LISTENPORT"] = std::to_string(reserved_->port());
  }
  // The operators' listener likewise, so that servers of tests run side by side do not
  // all reach for its default port.
  if (options.choosePort && !options.env.contains("KESTOSRV__METRICSPORT")) {
    reservedMetrics_.emplace();
    options.env["KESTOSRV__METRICSPORT"] = std::to_string(reservedMetrics_->port());
  }
  // Reads the port back from the map, so a reserved port and one set by the caller take the same
  // path. std::stoi accepts a leading number: "9100x" gives 9100, while an empty text throws.
  if (options.env.contains("KESTOSRV__METRICSPORT")) {
    try {
      metricsPort_ = std::stoi(options.env["KESTOSRV__METRICSPORT"]);
    } catch (const std::exception&) {
      metricsPort_ = 0;  // empty (turned off) or unusual
    }
  }
  if (options.withRedis && !options.env.contains("KESTOSRV__STORAGE")) {
    redis_ = std::make_unique<RedisServer>();
    options.env["KESTOSRV__STORAGE"] = "redis://" + redis_->address();
  }
  if (options.env.contains("KESTOSRV__STORAGE")) storage_ = options.env["KESTOSRV__STORAGE"];
  // An explicit options.port wins for port(), even over the environment. With the defaults it is
  // 0, and the port reserved above arrives here through the map.
  port_ = options.port;
  if (port_ == 0 && options.env.contains("KESTOSRV__LISTENPORT")) {
    try {
      port_ = std::stoi(options.env["KESTOSRV__LISTENPORT"]);
    } catch (const std::exception&) {
      port_ = 0;  // an unusual port value under test; waitForPort is then meaningless
    }
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are allowed.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // NO_COLOR is dropped as well because it is added below, and two entries of one name would
    // leave it to the child which of them counts.
    if (entry.starts_with("KESTOSRV_") || entry.starts_with("NO_COLOR=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("NO_COLOR=1");
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  // These pointers lead into the strings of env, so env must not grow or change between here and
  // execve. The null pointer ends the array.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string binary = options.binary;
  if (binary.empty()) {
    std::error_code ec;
    // For <build>/tests/some_test the two parent_path() calls give <build>. If the link cannot be
    // read, the path becomes the relative kestosrv/kestosrv and the check below decides.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    binary = (self.parent_path().parent_path() / "kestosrv" / "kestosrv").string();
  }
  // Checked in the parent, where it can be reported by an exception; in the child a failed execve
  // shows only as exit status 127.
  if (::access(binary.c_str(), X_OK) != 0) {
    throw std::runtime_error("the kestosrv binary is missing: " + binary);
  }
  char* argv[] = {binary.data(), nullptr};

  // Numbers the servers of this test program, so that two sharing a workDir write to
  // kestosrv-1.stdout and kestosrv-2.stdout and do not truncate each other's files.
  static int counter = 0;
  const std::string stem = "kestosrv-" + std::to_string(++counter);
  outFile_ = workDir_ / (stem + ".stdout");
  errFile_ = workDir_ / (stem + ".stderr");
  const std::string dir = workDir_.string();
  const std::string outPath = outFile_.string();
  const std::string errPath = errFile_.string();
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent, and this comparison is what notices.
    if (::getppid() != parent) ::_exit(127);
    // Opened before chdir, because a relative workDir makes these paths relative to the directory
    // the test runs in. O_TRUNC clears what an earlier run left under the same name.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
}

// The body runs before the members are destroyed, so the server is dead and reaped before its
// Redis, its reserved ports and its temporary directory go.
KestosrvProcess::~KestosrvProcess() { kill(); }

void KestosrvProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  // A signal caught by the test program can interrupt the wait; giving up then would leave a
  // zombie and no status.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // Usually 137, but a child that had ended by itself before the signal keeps its own exit status.
  status_ = decodeStatus(raw);
}

void KestosrvProcess::signal(int signo) {
  // A child that has ended but is not yet reaped still holds its pid, so the signal cannot reach a
  // stranger.
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

// Polls with WNOHANG, which returns 0 while the child runs. The child is looked at before the
// clock, so a timeout of 0 still makes one check.
std::optional<int> KestosrvProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // The system hands out an exit status once; keeping it here lets later calls answer without
      // another waitpid.
      status_ = decodeStatus(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool KestosrvProcess::waitForPort(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Without this look, a server that fails at start-up would cost the test the full timeout.
    if (waitExit(std::chrono::milliseconds(0))) return false;
    if (portAccepts(port_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the captured file anew in each round, so text printed before the call counts, and a needle
// written in two pieces is found once it is complete. The end of the process does not cut the wait
// short.
bool KestosrvProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string KestosrvProcess::output() const { return readAll(outFile_); }
std::string KestosrvProcess::errors() const { return readAll(errFile_); }

std::vector<std::string> KestosrvProcess::messages(std::string_view tag) const {
  std::vector<std::string> out;
  std::istringstream lines(output());
  std::string line;
  while (std::getline(lines, line)) {
    // "<time> <TAG> <message>"; other lines (the Loki writer's notices) are skipped.
    const auto first = line.find(' ');
    // In "12:00 INF ready" the first space is at 5, the tag at 6 to 8, the second space at 9 and
    // the message starts at 10. The size test keeps the index first + 4 in range; a line that ends
    // right after the second space gives an empty message.
    if (first == std::string::npos || line.size() < first + 5 || line[first + 4] != ' ') continue;
    const std::string_view lineTag = std::string_view(line).substr(first + 1, 3);
    if (!tag.empty() && lineTag != tag) continue;
    // Without a wanted tag the shape alone is not enough: "see the log" has a three-letter second
    // word too, so the tag has to be a known one.
    if (tag.empty() && lineTag != "TRC" && lineTag != "DBG" && lineTag != "INF" &&
        lineTag != "WRN" && lineTag != "ERR" && lineTag != "FTL" && lineTag != "PNC") {
      continue;
    }
    out.push_back(line.substr(first + 5));
  }
  return out;
}

HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view body) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  // Connecting, writing and reading the reply throw on failure, since these calls take no
  // error_code.
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  // Runs after the defaults, and set() replaces, so a caller can override Host or Connection; of
  // two headers with one name the last stays.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::string(body);
  // Sets Content-Length from the body. POST and PUT get it even when empty, as Content-Length: 0,
  // while an empty GET goes out without one.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  http::write(socket, req);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits the size of a response body by default; large replies would fail with an error.
  parser.body_limit(boost::none);
  // A HEAD reply may announce a Content-Length but has no body; without the skip the read would
  // wait for octets that do not come.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser);
  // The server closes the connection once it is done with the request, which for a pull
  // comes after the reply arrived (its messages then leave the store): waiting for that
  // end lets a test look at the store as the exchange left it. Bounded, like every wait.
  const auto& res = parser.get();
  // After a 101 the connection lives on under another protocol, so there is no end to wait for.
  if (!res.keep_alive() && res.result() != http::status::switching_protocols) {
    timeval bound{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // What arrives here is thrown away, as the parser already holds the whole reply. The server's
    // close shows up as an end-of-file error and ends the loop.
    for (char rest[4096];;) {
      boost::system::error_code ec;
      socket.read_some(asio::buffer(rest), ec);
      if (ec) break;
    }
  }
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  // A header that occurs several times keeps its last value. The map compares names with their
  // case, so look them up as the server spells them.
  for (const auto& field : res) reply.headers[std::string(field.name_string())] = field.value();
  reply.body = res.body();
  return reply;
}

}  // namespace kestotest
