#include "tests/support/redis_tls_client.hpp"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace kestotest {

namespace {

using vevuzezu::server::Reply;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(const std::string& what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

}  // namespace

Reply fromHiredis(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return Reply::integer(r->integer);
    case REDIS_REPLY_STATUS:
      return Reply::status(std::string(r->str, r->len));
    case REDIS_REPLY_STRING:
      return Reply::bulk(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::error(std::string(r->str, r->len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      for (size_t i = 0; i < r->elements; ++i) elements.push_back(fromHiredis(r->element[i]));
      return Reply::array(std::move(elements));
    }
    default:
      return Reply::nil();
  }
}

Reply tlsRedisCommands(int port, const TestCertificates& certs,
                       const std::vector<std::vector<std::string>>& commands) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) fail("SSL_CTX_new");
  if (SSL_CTX_load_verify_locations(ctx.get(), certs.caFile().c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_file(ctx.get(), certs.clientCertificate().c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), certs.clientKey().c_str(), SSL_FILETYPE_PEM) != 1) {
    fail("loading the test certificates");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  Fd sock{::socket(AF_INET, SOCK_STREAM, 0)};
  if (sock.fd < 0) throw std::runtime_error("socket failed");
  timeval tv{2, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot reach redis-server on port " + std::to_string(port));
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), sock.fd);
  if (SSL_connect(ssl.get()) != 1) fail("TLS handshake with redis-server");

  std::string out;
  for (const auto& args : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    char* cmd = nullptr;
    const int n =
        redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
    if (n < 0) throw std::runtime_error("formatting a command failed");
    out.append(cmd, static_cast<size_t>(n));
    redisFreeCommand(cmd);
  }
  if (SSL_write(ssl.get(), out.data(), static_cast<int>(out.size())) <= 0) fail("writing");

  std::unique_ptr<redisReader, ReaderFree> reader(redisReaderCreate());
  std::optional<Reply> firstError;
  Reply last = Reply::nil();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    while (raw == nullptr) {
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
        throw std::runtime_error("bad reply from redis-server");
      }
      if (raw != nullptr) break;
      char buf[16384];
      const int got = SSL_read(ssl.get(), buf, sizeof buf);
      if (got <= 0) fail("reading from redis-server");
      redisReaderFeed(reader.get(), buf, static_cast<size_t>(got));
    }
    std::unique_ptr<void, ReplyFree> reply(raw);
    last = fromHiredis(static_cast<const redisReply*>(raw));
    if (last.isError() && !firstError) firstError = last;
  }
  return firstError ? *firstError : last;
}

}  // namespace kestotest
