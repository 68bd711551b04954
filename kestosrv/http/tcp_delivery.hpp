#pragma once
// What TCP can tell about a client connection beyond "the write completed": a completed
// write only means the octets reached our own socket buffer, from which a reset destroys
// them. An answer that hands messages over counts as delivered only once the client's
// TCP acknowledged every octet of it; and a client that vanished without a word (its
// link went down) is noticed by keep-alive probes rather than never.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace kestosrv::http {

struct KeepAliveOptions {
  // Seconds of silence before the first probe, between probes, and probes unanswered
  // before the connection counts as dead (then a waiting request sees an error).
  int idleSeconds = 60;
  int intervalSeconds = 10;
  int probes = 3;
};

// Turns TCP keep-alive on with these figures. Failures are ignored: the connection then
// works as before, only a silent departure goes unnoticed.
void enableKeepAlive(boost::asio::ip::tcp::socket& socket, const KeepAliveOptions& options);

// Waits, without holding a thread, until every octet written to `socket` has been
// acknowledged by the peer: true; false when the connection failed or was reset first,
// or when the unacknowledged octets did not shrink for `timeout`. Polls the socket's
// queue (SIOCOUTQ) at growing intervals (1 ms to 50 ms).
boost::asio::awaitable<bool> awaitAcknowledged(boost::asio::ip::tcp::socket& socket,
                                               std::chrono::steady_clock::duration timeout);

}  // namespace kestosrv::http
