/*
 * Sets the kernel's keep-alive on a client socket and, once an answer is written, watches the
 * kernel's send queue until the peer's TCP has taken all of it. The wait alternates between a
 * short timer and a look at the connection's state and queue, and its deadline moves on with
 * progress. Both functions work through the native descriptor and leave the socket open, so what
 * to do after a false result is up to the caller.
 */
#include "kestosrv/http/tcp_delivery.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "vevuzezu/coroutine_frames.hpp"

namespace kestosrv::http {

namespace asio = boost::asio;

void enableKeepAlive(asio::ip::tcp::socket& socket, const KeepAliveOptions& options) {
  const int fd = socket.native_handle();
  const int on = 1;
  // The three figures below count only while keep-alive is on. With the defaults a vanished idle
  // peer is given up after about 60 + 3 * 10 = 90 seconds.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &options.idleSeconds,
                     sizeof options.idleSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &options.intervalSeconds,
                     sizeof options.intervalSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &options.probes, sizeof options.probes);
}

namespace {

// Octets written but not yet acknowledged; nullopt when the connection is no longer one
// the peer reads from (reset, failed, or closed by us).
std::optional<int> unacknowledged(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A peer that half-closed (CLOSE_WAIT) may still read what we send.
  if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return std::nullopt;
  // The state is looked at before the queue, so that a count of 0 is taken as delivery only on a
  // connection that was still up.
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

}  // namespace

asio::awaitable<bool> awaitAcknowledged(asio::ip::tcp::socket& socket,
                                        std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  const int fd = socket.native_handle();
  auto queued = unacknowledged(fd);
  if (!queued) co_return false;
  if (*queued == 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  auto deadline = Clock::now() + timeout;
  int last = *queued;
  for (;;) {
    timer.expires_after(pause);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    queued = unacknowledged(fd);
    if (!queued) co_return false;
    if (*queued == 0) co_return true;
    const auto now = Clock::now();
    // Only a new low counts as progress. With a timeout of 5 s, a queue seen at 9000, then 4000,
    // then 4000 again is given up at the first poll 5 s or more after 4000 was first seen.
    if (*queued < last) {
      last = *queued;
      deadline = now + timeout;
    } else if (now >= deadline) {
      co_return false;
    }
    // The pauses run 1, 2, 4, 8, 16, 32, 50, 50 ms: quick for a near peer, cheap for a slow one.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace kestosrv::http
