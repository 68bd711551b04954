/*
 * Takes a snapshot of the kernel's text table of IPv4 TCP sockets and keeps the rows that have the
 * given port at either end. Ports and queue sizes are hexadecimal there. If the table cannot be
 * opened, the result is empty.
 */
#include "tests/support/tcp_sockets.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace kestotest {

namespace {

// "0100007F:1F90" → 8080.
int portOf(const std::string& address) {
  const auto colon = address.find(':');
  return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
}

}  // namespace

std::vector<TcpSocket> tcpSocketsOn(int port) {
  std::vector<TcpSocket> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    // A row with fewer than five fields is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    TcpSocket s;
    s.localPort = portOf(local);
    s.remotePort = portOf(remote);
    if (s.localPort != port && s.remotePort != port) continue;
    // The state is a hexadecimal code, compared as text; "01" is an established connection.
    s.established = state == "01";
    const auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    // "00000000:0000001A" means nothing unsent and 26 octets unread.
    s.unsent = std::stoul(queues.substr(0, colon), nullptr, 16);
    s.unread = std::stoul(queues.substr(colon + 1), nullptr, 16);
    out.push_back(s);
  }
  return out;
}

}  // namespace kestotest
