/*
 * Lets the kernel pick a free loopback port by binding a socket to port 0 and reading the chosen
 * number back. The two public forms differ in how long that socket lives: freePort closes it at
 * once, ReservedPort keeps it until destruction.
 */
#include "tests/support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace kestotest {

namespace {

// A socket bound to 127.0.0.1:0 (SO_REUSEADDR when `reuse`); returns it and its port.
std::pair<int, int> bindLoopback(bool reuse) {
  // Close-on-exec, so that a server started by the test does not inherit the socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The option has to be set before bind to affect it; getsockname then replaces the 0 in addr
  // with the assigned port.
  if ((reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved because close may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind 127.0.0.1:0: ") + std::strerror(err));
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

int freePort() {
  const auto [fd, port] = bindLoopback(false);
  ::close(fd);
  return port;
}

ReservedPort::ReservedPort() { std::tie(fd_, port_) = bindLoopback(true); }

ReservedPort::~ReservedPort() { ::close(fd_); }

}  // namespace kestotest
