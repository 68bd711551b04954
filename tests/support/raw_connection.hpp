#pragma once
// A plain TCP connection to 127.0.0.1 for tests that act as a misbehaving client: bytes
// sent as the test chooses (a head never finished, a body stopped half-way, a byte at a
// time), answers read raw, and the server's closing observed without reading.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestotest {

// Connections to 127.0.0.1:`port` that the server there still holds open, by the kernel's
// TCP state of the server's side: established, or half-closed by the client (close-wait).
// Sockets the server has closed (time-wait and the like) do not count.
std::size_t serverHeldConnections(int port);

// The server's side of each connection to 127.0.0.1:`port` as the kernel lists it: its TCP
// state (1 established, 8 close-wait...), its pending timer's kind (2 keep-alive) and the
// clock ticks (1/100 s) until that timer fires.
struct ServerSocket {
  int state = 0;
  int timerKind = 0;
  long timerTicks = 0;
};
std::vector<ServerSocket> serverSockets(int port);

// The head of a POST to "/msg" that announces `length` octets of body.
std::string postHead(std::size_t length);
// A whole POST of `body` to "/msg".
std::string postOf(std::string_view body);
// Reads one HTTP response whole by its Content-Length, starting from `rest` (what an
// earlier call read beyond its response) and asking `pump(timeout, &out)` for more, which
// returns false once the peer closed. What is read beyond the response goes back to
// `rest`. Nullopt when the peer closed first or `limit` passed.
std::optional<std::string> receiveResponseFrom(
    std::string& rest, std::chrono::milliseconds limit,
    const std::function<bool(std::chrono::milliseconds, std::string*)>& pump);

class RawConnection {
 public:
  // Connects at once; throws std::runtime_error when it cannot. A `receiveBuffer` size
  // (SO_RCVBUF, set before connecting) keeps the client's window small. `from` (a
  // loopback address such as "127.0.0.2") is the address the server sees it come from.
  explicit RawConnection(int port, std::optional<int> receiveBuffer = std::nullopt,
                         const char* from = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes`; false once the server has closed or reset the connection.
  bool send(std::string_view bytes);
  // Everything until the server closes (or `max` bytes, or `limit` passed).
  std::string receiveAll(std::size_t max = 1 << 20,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
  // One HTTP response read whole by its Content-Length: the raw text, or nullopt when
  // the server closed first. For keep-alive exchanges: bytes read beyond it are kept for
  // the next call.
  std::optional<std::string> receiveResponse(
      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits until the server closes or resets the connection, reading and dropping what it
  // sends meanwhile; false when `limit` passed first.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends `bytes` one at a time, `pace` apart, and stops as soon as the server closes the
  // connection: true then; false when every byte went out with the connection open.
  bool trickle(std::string_view bytes, std::chrono::milliseconds pace);
  // Whether the connection is still established, by the kernel's TCP state: nothing is
  // read, so a server that stopped reading or writing can be watched while the answers
  // it sent stay unread.
  bool established() const;

  void close();
  // Ends the sending side only (a FIN, as `nc -N` does): the answer can still be read.
  void shutdownSending();
  // Closes with a reset (SO_LINGER 0) instead of an orderly end of stream.
  void reset();

 private:
  // Waits up to `timeout` for readability; reads what came into `out` (when given).
  // Returns false once the server closed.
  bool pump(std::chrono::milliseconds timeout, std::string* out);

  int fd_ = -1;
  std::string rest_;  // read beyond the last response returned
};

}  // namespace kestotest
