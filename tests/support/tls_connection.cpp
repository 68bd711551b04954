#include "tests/support/tls_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tests/support/raw_connection.hpp"

namespace kestotest {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  char text[256] = "no OpenSSL reason";
  if (const auto e = ERR_get_error(); e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(what + ": " + text);
}

std::string fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) fail("X509_digest");
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

std::string certificateFingerprint(const std::string& pemFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pemFile.c_str(), "r"), &std::fclose);
  if (!f) throw std::runtime_error("cannot open " + pemFile);
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr),
                                              &X509_free);
  if (!cert) fail("reading " + pemFile);
  return fingerprint(cert.get());
}

TlsConnection::TlsConnection(int port, const std::string& caFile, int maxVersion) {
  // OpenSSL writes with write(2): a server that closed or refused the connection must
  // fail the write, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) fail("SSL_CTX_new");
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) fail("CA " + caFile);
    if (maxVersion != 0 && (SSL_CTX_set_min_proto_version(ctx_, 0) != 1 ||
                            SSL_CTX_set_max_proto_version(ctx_, maxVersion) != 1)) {
      fail("protocol versions");
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    // Every blocking step is bounded, so that a server that stops answering fails the
    // test instead of hanging it.
    timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) fail("SSL_new");
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl_), nullptr, 0);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) fail("TLS handshake with 127.0.0.1:" + std::to_string(port));
    // From here on reads do not block: a read that finds only the server's session
    // tickets returns instead of waiting for data that may never come.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  } catch (...) {
    this->~TlsConnection();
    throw;
  }
}

TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
}

std::string TlsConnection::version() const { return SSL_get_version(ssl_); }

std::string TlsConnection::peerFingerprint() const {
  std::unique_ptr<X509, void (*)(X509*)> cert(SSL_get1_peer_certificate(ssl_), &X509_free);
  if (!cert) throw std::runtime_error("no peer certificate");
  return fingerprint(cert.get());
}

bool TlsConnection::send(std::string_view bytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1) {
      bytes.remove_prefix(written);
      continue;
    }
    const int why = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if ((why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) || Clock::now() > deadline) {
      return false;
    }
    pollfd p{fd_, static_cast<short>(why == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 50);
  }
  return true;
}

bool TlsConnection::pump(std::chrono::milliseconds timeout, std::string* out) {
  if (SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return true;
  }
  char buf[16384];
  std::size_t n = 0;
  if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
    const int why = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    return why == SSL_ERROR_WANT_READ;  // a record not whole yet, or a ticket
  }
  if (out != nullptr) out->append(buf, n);
  return true;
}

std::optional<std::string> TlsConnection::receiveResponse(std::chrono::milliseconds limit) {
  return receiveResponseFrom(
      rest_, limit, [this](std::chrono::milliseconds t, std::string* out) { return pump(t, out); });
}

std::optional<std::string> TlsConnection::receive(std::size_t n, std::chrono::milliseconds limit) {
  std::string out = std::move(rest_);
  rest_.clear();
  const auto deadline = Clock::now() + limit;
  while (out.size() < n && Clock::now() < deadline) {
    if (!pump(std::chrono::milliseconds(50), &out)) return std::nullopt;
  }
  return out;
}

bool TlsConnection::waitClosed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!pump(std::chrono::milliseconds(50), nullptr)) return true;
  }
  return false;
}

void TlsConnection::sendCloseNotify() {
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsConnection::close() {
  if (fd_ < 0) return;
  sendCloseNotify();
  ::close(fd_);
  fd_ = -1;
}

void TlsConnection::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kestotest
