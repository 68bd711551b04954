// What hostile clients can hold of a running kestosrv on loopback: memory held by
// unfinished heads and bodies, connections left open by stalled clients, and memory
// taken by one large WebSocket message. Prints figures, asserts nothing;
// bench/connections.sh starts redis-server and the server for it.
//
//   bench_connections heads PORT PID N BYTES        N heads of BYTES each, never finished
//   bench_connections bodies PORT PID N PATH LENGTH SENT
//                                                   N POSTs announcing LENGTH, SENT sent
//   bench_connections stalled PORT SECONDS N        N each of: silent, head trickled a byte
//                                                   a second, body stopped half-way, idle
//                                                   keep-alive; how many are open after
//                                                   SECONDS
//   bench_connections ws PORT PID BYTES             one WebSocket message of BYTES

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/bench_support.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what the server takes; false once it closed or reset the connection.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool established(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED;
}

// The status of an answer already sent, without waiting for one: 0 when none.
int answeredStatus(int fd) {
  char buf[64];
  const auto n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT | MSG_PEEK);
  if (n < 12) return 0;
  buf[n] = 0;
  return std::atoi(buf + 9);
}

// VmRSS once it has stopped changing for half a second (at most 10 s).
long settledRss(int pid) {
  long last = kestobench::rssKiB(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long now = kestobench::rssKiB(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

void report(const char* what, const std::vector<int>& fds, long before, long after) {
  int open = 0, s413 = 0, s431 = 0, other = 0;
  for (const int fd : fds) {
    const int status = answeredStatus(fd);
    if (status == 413) ++s413;
    if (status == 431) ++s431;
    if (status != 0 && status != 413 && status != 431) ++other;
    if (established(fd)) ++open;
  }
  std::printf(
      "%s: %zu connections; server RSS %.1f -> %.1f MiB (%+.1f MiB, %.1f KiB each); answered "
      "413: %d, 431: %d, other: %d; still open: %d\n",
      what, fds.size(), before / 1024.0, after / 1024.0, (after - before) / 1024.0,
      fds.empty() ? 0.0 : double(after - before) / fds.size(), s413, s431, other, open);
}

void closeAll(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

int heads(int port, int pid, int n, std::size_t bytes) {
  const long before = settledRss(pid);
  std::vector<int> fds;
  const std::string text =
      "GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(bytes, 'a');
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) continue;
    sendAll(fd, text);
    fds.push_back(fd);
  }
  const long after = settledRss(pid);
  report("unfinished heads", fds, before, after);
  closeAll(fds);
  return 0;
}

int bodies(int port, int pid, int n, const std::string& path, std::size_t length,
           std::size_t sent) {
  const long before = settledRss(pid);
  std::vector<int> fds;
  const std::string head =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
      "\r\n\r\n";
  const std::string body(sent, 'x');
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) continue;
    if (sendAll(fd, head)) sendAll(fd, body);
    fds.push_back(fd);
  }
  const long after = settledRss(pid);
  report(("unfinished bodies to " + path).c_str(), fds, before, after);
  closeAll(fds);
  return 0;
}

int stalled(int port, int seconds, int n) {
  struct Kind {
    const char* name;
    std::vector<int> fds;
  };
  Kind silent{"silent", {}}, trickled{"head trickled", {}}, half{"body stopped half-way", {}},
      idle{"idle keep-alive", {}};
  for (int i = 0; i < n; ++i) {
    silent.fds.push_back(connectTo(port));
    const int t = connectTo(port);
    sendAll(t, "GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    trickled.fds.push_back(t);
    const int h = connectTo(port);
    sendAll(h, "POST /msg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" +
                   std::string(500, 'x'));
    half.fds.push_back(h);
    const int k = connectTo(port);
    sendAll(k, "GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buf[4096];
    (void)::recv(k, buf, sizeof buf, 0);  // the answer, small enough for one read
    idle.fds.push_back(k);
  }
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const int fd : trickled.fds) {
      if (established(fd)) sendAll(fd, "a");
    }
  }
  std::printf("after %d s, still open of %d each:", seconds, n);
  for (Kind* k : {&silent, &trickled, &half, &idle}) {
    int open = 0;
    for (const int fd : k->fds) open += established(fd) ? 1 : 0;
    std::printf(" %s %d;", k->name, open);
    closeAll(k->fds);
  }
  std::printf("\n");
  return 0;
}

int ws(int port, int pid, std::size_t bytes) {
  const long before = settledRss(pid);
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), kestobench::rssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> s(ioc);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  s.handshake("127.0.0.1", "/wsmsg");
  s.binary(true);
  s.read_message_max(0);
  const std::string message(bytes, 'm');
  beast::error_code ec;
  const auto start = Clock::now();
  // The server reads while we write; its answer comes after the whole message.
  s.write(asio::buffer(message), ec);
  std::string outcome;
  if (ec) {
    outcome = "write failed: " + ec.message();
  }
  beast::flat_buffer buffer;
  s.read(buffer, ec);
  if (!ec) {
    outcome += "echoed " + std::to_string(buffer.size()) + " bytes";
  } else {
    outcome += (outcome.empty() ? "" : "; ") + std::string("closed: code ") +
               std::to_string(s.reason().code) + " (" + ec.message() + ")";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  buffer.clear();
  buffer.shrink_to_fit();
  const long held = settledRss(pid);
  done = true;
  sampler.join();
  std::printf(
      "WebSocket message of %.0f MiB: %s after %.1f s; server RSS %.1f MiB before, peak %.1f, "
      "%.1f once settled with the connection open\n",
      bytes / 1048576.0, outcome.c_str(), seconds, before / 1024.0, peak / 1024.0, held / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return std::strtoull(argv[i], nullptr, 10); };
  if (mode == "heads" && argc == 6) return heads(arg(2), arg(3), arg(4), arg(5));
  if (mode == "bodies" && argc == 8) {
    return bodies(arg(2), arg(3), arg(4), argv[5], arg(6), arg(7));
  }
  if (mode == "stalled" && argc == 5) return stalled(arg(2), arg(3), arg(4));
  if (mode == "ws" && argc == 5) return ws(arg(2), arg(3), arg(4));
  std::fprintf(stderr, "usage: see the top of bench/connections.cpp\n");
  return 2;
}
