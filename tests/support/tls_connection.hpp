#pragma once
// A TLS client connection to 127.0.0.1 for tests of the server's own TLS: OpenSSL over a
// blocking socket, the server's certificate verified against a CA file of the test's
// choice (and its name, 127.0.0.1). Requests are sent as raw bytes, answers read raw, and
// the connection ended in each way a client can: close_notify alone, close_notify and
// close, or a reset.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace kestotest {

// The SHA-256 fingerprint (hex) of the first certificate in the PEM file `pemFile`.
std::string certificateFingerprint(const std::string& pemFile);

class TlsConnection {
 public:
  // Connects and makes the handshake, at most `maxVersion` (TLS1_3_VERSION...; 0: any).
  // Throws std::runtime_error, with OpenSSL's reason, when either fails or the
  // certificate does not verify against `caFile`. Ignores SIGPIPE from then on, process
  // wide, so that writing to a connection the server closed fails the write.
  TlsConnection(int port, const std::string& caFile, int maxVersion = 0);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The negotiated protocol ("TLSv1.3") and the fingerprint of the server's certificate.
  std::string version() const;
  std::string peerFingerprint() const;

  // Sends all of `bytes` (one TLS write); false once the connection failed.
  bool send(std::string_view bytes);
  // One HTTP response read whole by its Content-Length, as raw text; nullopt when the
  // server closed first or `limit` passed. Bytes beyond it are kept for the next call.
  std::optional<std::string> receiveResponse(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // At least `n` bytes (all that came by then), or nullopt when the server closed first.
  std::optional<std::string> receive(std::size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the server ends the connection (close_notify, close or reset), dropping
  // what it sends meanwhile; false when `limit` passed first.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends close_notify and keeps the socket: the answer can still be read.
  void sendCloseNotify();
  // close_notify, then the socket closed.
  void close();
  // Closes with a reset (SO_LINGER 0), no close_notify.
  void reset();
  // The TCP socket, for what a test does below TLS (a FIN without close_notify).
  int nativeSocket() const { return fd_; }

 private:
  // Reads what comes within `timeout` into `out` (when given); false once the server
  // ended the connection.
  bool pump(std::chrono::milliseconds timeout, std::string* out);

  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
  std::string rest_;
};

}  // namespace kestotest
