#include "tests/support/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestotest {

// The port is compared with the local address, so the rows found are the server's ends, a
// listening socket included. Both tables are read because an IPv6 socket that takes IPv4 clients
// is listed in tcp6.
std::vector<ServerSocket> serverSockets(int port) {
  std::vector<ServerSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer;
      fields >> slot >> local >> remote >> state >> queues >> timer;
      // The numbers are hexadecimal: a local address "0100007F:1F90" is port 8080, and a timer
      // field "02:000000C8" gives kind 2 and 200 ticks.
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      const auto sep = timer.find(':');
      if (sep == std::string::npos) continue;
      out.push_back({std::stoi(state, nullptr, 16), std::stoi(timer.substr(0, sep), nullptr, 16),
                     std::stol(timer.substr(sep + 1), nullptr, 16)});
    }
  }
  return out;
}

std::size_t serverHeldConnections(int port) {
  std::size_t held = 0;
  for (const auto& s : serverSockets(port)) {
    if (s.state == 0x01 || s.state == 0x08) ++held;  // established, close-wait
  }
  return held;
}

std::string postHead(std::size_t length) {
  return "POST /msg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::string postOf(std::string_view body) { return postHead(body.size()) + std::string(body); }

using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(int port, std::optional<int> receiveBuffer, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Every send goes out at once, so that a byte trickled is a byte the server sees.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof *receiveBuffer);
  }
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("cannot connect from ") + from);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::shutdownSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConnection::reset() {
  if (fd_ >= 0) {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close();
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process. The kernel may take only part of the bytes; the loop sends the rest.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::pump(std::chrono::milliseconds timeout, std::string* out) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A time-out and an interrupted poll both count as still open; the callers check their own
  // deadline.
  if (ready <= 0) return true;
  char buf[16384];
  const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  if (out) out->append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::receiveAll(std::size_t max, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  while (out.size() < max && Clock::now() < deadline) {
    if (!pump(std::chrono::milliseconds(50), &out)) break;
  }
  return out;
}

namespace {

// The length of the first response in `received` once all of it is there.
std::optional<std::size_t> responseLength(std::string_view received) {
  const auto end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  const auto at = received.find("Content-Length: ");
  // A copy of the digits only: the body may be megabytes long, and this runs per read.
  if (at != std::string_view::npos && at < end) {
    length = std::stoul(std::string(received.substr(at + 16, 20)));
  }
  if (received.size() < end + 4 + length) return std::nullopt;
  return end + 4 + length;
}

}  // namespace

std::optional<std::string> receiveResponseFrom(
    std::string& rest, std::chrono::milliseconds limit,
    const std::function<bool(std::chrono::milliseconds, std::string*)>& pump) {
  std::string out = std::move(rest);
  rest.clear();
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (const auto length = responseLength(out)) {
      // What came after it belongs to the next response.
      rest = out.substr(*length);
      out.resize(*length);
      return out;
    }
    if (!pump(std::chrono::milliseconds(50), &out)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> RawConnection::receiveResponse(std::chrono::milliseconds limit) {
  return receiveResponseFrom(
      rest_, limit, [this](std::chrono::milliseconds t, std::string* out) { return pump(t, out); });
}

bool RawConnection::waitClosed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!pump(std::chrono::milliseconds(50), nullptr)) return true;
  }
  return false;
}

bool RawConnection::trickle(std::string_view bytes, std::chrono::milliseconds pace) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!send(bytes.substr(i, 1))) return true;
    // No pause follows the last byte, so a closing that it provokes is not seen here; waitClosed
    // can watch for it.
    if (i + 1 == bytes.size()) break;
    // Wakes for the server's closing only (POLLHUP and POLLERR come unasked), so an
    // answer that arrives meanwhile stays unread for the caller.
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(pace.count())) > 0) return true;
  }
  return false;
}

// The server's end of stream moves this side to close-wait, so a half-closed connection gives
// false, as does a descriptor already closed.
bool RawConnection::established() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED;
}

}  // namespace kestotest
