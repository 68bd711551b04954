/*
 * Serves HTTP with blocking sockets: one thread accepts, and each connection gets its own thread
 * that parses requests, records them and sends the chosen reply. The reply, the recorded requests
 * and the lists of connections are shared under mu_, and arrived_ wakes a test that waits for
 * requests. Blocking waits also poll stopFd_, so one write to it in the destructor ends them all.
 */
#include "tests/support/http_collector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kestotest {
namespace {

// Bounds what one connection may have buffered, 1048576 bytes of head and body together; beyond
// that it is closed without a reply.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that hung up into
// a false return instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view responseFor(HttpCollector::Reply reply) {
  switch (reply) {
    case HttpCollector::Reply::noContent:
      return "HTTP/1.1 204 No Content\r\n\r\n";
    case HttpCollector::Reply::ok:
      return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    case HttpCollector::Reply::serverError:
      return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
             "Content-Length: 4\r\n\r\nboom";
    // Yields an empty view, which serve never sends, as it handles hang before asking for a
    // response.
    case HttpCollector::Reply::hang:
      break;
  }
  return {};
}

}  // namespace

HttpCollector::HttpCollector() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) std::abort();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpCollector::~HttpCollector() {
  // The value is never read back, so the eventfd stays readable for every thread that polls it,
  // now or later.
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // Joined before the lists are touched: after this no new connection can be added to them.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in a send, which does not watch stopFd_.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without mu_; each connection thread needs that lock to finish,
    // and holding it here would deadlock.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

void HttpCollector::setReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = reply;
}

std::string HttpCollector::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpCollector::Request> HttpCollector::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpCollector::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool HttpCollector::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count is checked before sleeping too, so requests that came earlier satisfy the wait. It
  // starts again from zero after clear().
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpCollector::clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void HttpCollector::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listening socket, so a waiting client cannot delay the stop.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] {
      serve(fd);
      // Removal and close happen under one lock, so the destructor cannot shut down a descriptor
      // number that has since been reused.
      std::lock_guard done(mu_);
      openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
      ::close(fd);
    });
  }
}

bool HttpCollector::waitForStop() {
  pollfd stop{stopFd_, POLLIN, 0};
  while (::poll(&stop, 1, -1) < 0) {
  }
  return true;
}

// True means that the buffer grew and is still within the limit. A stop, an error, the client's
// end of stream or too much data gives false, and serve then drops the connection.
bool HttpCollector::readMore(int fd, std::string& buffer) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return buffer.size() <= kMaxRequestBytes;
}

void HttpCollector::serve(int fd) {
  std::string buffer;
  for (;;) {
    std::size_t headEnd;
    // The buffer may already hold a whole head left over from the previous round, in which case
    // nothing is read.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buffer)) return;
    }
    Request request;
    const std::string head = buffer.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t sp1 = requestLine.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is 3 characters from 0 and
    // the target 6 - 3 - 1 = 2 characters from 4.
    const std::size_t sp2 = requestLine.find(' ', sp1 + 1);
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last header line has no line end within head; find then gives npos, substr takes the
    // rest and the loop ends. Lines without a colon are skipped, and a repeated name keeps its
    // last value.
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers[lower(line.substr(0, colon))] =
          trim(std::string_view(line).substr(colon + 1));
    }
    // Without a Content-Length the body counts as empty; chunked bodies are not decoded.
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = std::strtoul(it->second.c_str(), nullptr, 10);
    }
    buffer.erase(0, headEnd + 4);
    while (buffer.size() < length) {
      if (!readMore(fd, buffer)) return;
    }
    request.body = buffer.substr(0, length);
    // Bytes past the body stay, as they begin the next request on this connection.
    buffer.erase(0, length);

    Reply reply;
    {
      std::lock_guard lock(mu_);
      reply = reply_;
      // Recorded before the reply goes out, so a client that has its answer finds the request
      // already counted.
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    if (reply == Reply::hang) {
      waitForStop();
      return;
    }
    if (!sendAll(fd, responseFor(reply))) return;
  }
}

}  // namespace kestotest
