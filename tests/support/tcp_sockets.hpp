#pragma once
// What the kernel holds for the IPv4 TCP sockets of this machine (/proc/net/tcp): lets a
// test see that bytes reached a peer that reads nothing (a frozen store), or that a
// process has read everything sent to it, without a pause standing in for either.

#include <cstddef>
#include <vector>

namespace kestotest {

struct TcpSocket {
  int localPort = 0;
  int remotePort = 0;  // 0 for a listening socket
  bool established = false;
  std::size_t unread = 0;  // of an established socket: received, not yet read by its owner
  std::size_t unsent = 0;  // of an established socket: written, not yet acknowledged
};

// Every IPv4 TCP socket of this network namespace whose local or remote port is `port`:
// for a server on `port`, both ends of each connection to it (server ends have
// localPort == port, client ends remotePort == port) and its listening socket.
std::vector<TcpSocket> tcpSocketsOn(int port);

}  // namespace kestotest
