/*
 * Forwards bytes between clients and the store, and can withhold the answer to one chosen command.
 * acceptLoop gives each client a thread running relay(), which opens its own upstream connection
 * and polls both sockets. loseReplyTo leaves a needle under mu_; the first relay to see it in
 * client bytes takes it, and from then on drops or delays what the store sends on that connection.
 * waitLost sleeps on changed_ until that relay reports the first withheld answer. Arm the relay
 * before sending the command, since bytes read earlier are not searched.
 */
#include "tests/support/store_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestotest {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StoreRelay::StoreRelay(int upstreamPort) : upstreamPort_(upstreamPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may change errno, so it is saved first. The destructor does not run for a
    // constructor that throws, so the socket is closed here.
    const int err = errno;
    ::close(listenFd_);
    throw std::runtime_error(std::string("relay listen: ") + std::strerror(err));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StoreRelay::~StoreRelay() {
  // The order matters: shutting the listening socket down wakes accept4, and joining the acceptor
  // before anything else means relays_ can no longer grow. The relay threads are joined without
  // mu_, because each of them takes it to clean up.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
}

std::string StoreRelay::address() const { return "127.0.0.1:" + std::to_string(port_); }

void StoreRelay::loseReplyTo(std::string needle, Loss how, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  needle_ = std::move(needle);
  // The new number makes every relay forget the bytes it remembered, so an earlier command with
  // the same text cannot trigger this loss.
  ++arming_;
  how_ = how;
  delay_ = delay;
  lost_ = false;
}

bool StoreRelay::waitLost(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return lost_; });
}

void StoreRelay::acceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    // Registered before its thread starts, so the relay's removal of the socket at its end finds
    // it in open_.
    open_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void StoreRelay::relay(int client) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(upstreamPort_);
  if (upstream >= 0 &&
      ::connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    {
      std::lock_guard lock(mu_);
      open_.push_back(upstream);
    }
    // Set once this connection carried the chosen command: what the store sends back
    // from then on is lost (drop) or held until `release` (late).
    bool losing = false;
    Loss how = Loss::drop;
    std::chrono::milliseconds delay{0};
    std::string held;
    Clock::time_point release{};
    // The last octets from the client since the current loss was armed, for a needle
    // split across reads; what came before arming must not match it.
    std::string seen;
    std::uint64_t seenArming = 0;
    char buf[16384];
    while (!stopping_) {
      // No poll lasts longer than 100 ms, so stopping_ is noticed soon. An answer with 250 ms left
      // is released after waits of about 100, 100 and 50 ms.
      int wait = 100;
      if (!held.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(release - Clock::now());
        wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
        if (left.count() <= 0) {
          if (!sendAll(client, held.data(), held.size())) break;
          held.clear();
          losing = false;
        }
      }
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      const int ready = ::poll(fds, 2, wait);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      // revents also reports hang-ups and errors; recv then returns 0 or less and the relay ends.
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          if (seenArming != arming_) {
            seen.clear();
            seenArming = arming_;
          }
          seen.append(buf, static_cast<std::size_t>(n));
          // Searched before the bytes go on to the store, so `losing` is set before the command
          // can be answered. Clearing needle_ under the lock lets only one connection take the
          // loss.
          if (!needle_.empty() && seen.find(needle_) != std::string::npos) {
            losing = true;
            how = how_;
            delay = delay_;
            needle_.clear();
          }
          // Trimmed after the search; the tail kept is what lets a needle split between two reads
          // match.
          if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
        }
        if (!sendAll(upstream, buf, static_cast<std::size_t>(n))) break;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!losing) {
          if (!sendAll(client, buf, static_cast<std::size_t>(n))) break;
          continue;
        }
        // Only the first withheld answer reports the loss and, for `late`, sets the release time.
        // Later data joins `held` without extending the delay.
        if (held.empty()) {
          std::lock_guard lock(mu_);
          lost_ = true;
          changed_.notify_all();
        }
        if (how == Loss::drop) break;
        if (held.empty()) release = Clock::now() + delay;
        held.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Closing and removal happen under one lock, so the destructor cannot shut down a descriptor
  // number that was closed here and reused elsewhere.
  std::lock_guard lock(mu_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
}

}  // namespace kestotest
