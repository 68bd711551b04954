#include "vevuzezu/server/store/resp_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tuple>
#include <utility>

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/resp_format.hpp"
#include "vevuzezu/server/store/store_access.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Why a handshake failed: the verification's own reason when the certificate was the
// trouble (unknown CA, wrong name, expired), else what the TLS layer said.
std::string handshakeFailure(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

}  // namespace

RespStream::RespStream(asio::any_io_executor ex, StoreAddress address,
                       std::shared_ptr<const StoreSettings> settings)
    : socket_(std::move(ex)),
      address_(std::move(address)),
      settings_(std::move(settings)),
      reader_(settings_->options.limits),
      buffer_(kReadChunk) {}

asio::awaitable<Status> RespStream::open() {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto ip = asio::ip::make_address(address_.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, address_.port);
  } else {
    tcp::resolver resolver(socket_.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(
        address_.host, std::to_string(address_.port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error("cannot resolve redis host " + address_.host + ": " + rec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto [cec, endpoint] =
      co_await asio::async_connect(socket_, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return Error("cannot connect to redis at " + address_.text() + ": " + cec.message());
  }
  socket_.set_option(tcp::no_delay(true), ec);

  auto& access = *settings_->access;
  if (access.tls() != nullptr) {
    if (auto st = co_await handshake(); !st) {
      access.refused(st.error());
      co_return st;
    }
  } else {
    // For writeNow(); the asynchronous reads and writes work the same either way.
    socket_.non_blocking(true, ec);
  }
  if (auto st = co_await authenticate(); !st) {
    // Only the store's answers count as a refusal; a connection lost meanwhile does not.
    if (st.error().code() == ErrorCode::denied) access.refused(st.error());
    co_return st;
  }
  access.opened();
  co_return Status{};
}

asio::awaitable<Status> RespStream::handshake() {
  tls_.emplace(std::move(socket_), *settings_->access->tls());
  SSL* ssl = tls_->native_handle();
  const std::string& host = address_.host;
  // The name the certificate must hold: an IP address or a DNS name. A name also goes out
  // as SNI, for a store behind a proxy that serves several names.
  const bool ipLiteral = isIpLiteral(host);
  const int named =
      ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                : SSL_set1_host(ssl, host.c_str()) & SSL_set_tlsext_host_name(ssl, host.c_str());
  if (named != 1) co_return Error("cannot set up TLS to redis at " + address_.text());
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return Error("TLS handshake with redis at " + address_.text() +
                    " failed: " + handshakeFailure(ssl, ec));
  }
  co_return Status{};
}

asio::awaitable<Status> RespStream::authenticate() {
  const auto& o = settings_->options;
  // The handshake is pipelined: both commands go out in one write.
  std::string out;
  std::vector<std::string_view> what;
  if (!o.password.empty() || !o.user.empty()) {
    auto f = o.user.empty() ? formatCommand({"AUTH", o.password})
                            : formatCommand({"AUTH", o.user, o.password});
    if (!f) co_return f.error();
    out += *f;
    what.emplace_back("redis authentication failed");
  }
  if (o.db != 0) {
    auto f = formatCommand({"SELECT", std::to_string(o.db)});
    if (!f) co_return f.error();
    out += *f;
    what.emplace_back("selecting the redis database failed");
  }
  if (out.empty()) co_return Status{};
  if (auto w = co_await write(out); !w) co_return w;
  Status result;
  for (auto text : what) {
    auto r = co_await readReply();
    if (!r) co_return Error::wrap(text, std::move(r).error());
    // The store's text ("WRONGPASS invalid username-password pair...") never holds the
    // password.
    if (r->isError() && result.ok()) result = Error::wrap(text, Error(ErrorCode::denied, r->str()));
  }
  co_return result;
}

asio::awaitable<Result<Reply>> RespStream::readReply() {
  for (;;) {
    auto next = reader_.next();
    if (!next) co_return std::move(next).error();
    if (next->has_value()) co_return std::move(**next);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(buffer_),
                                                       asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buffer_),
                                                         asio::as_tuple(asio::use_awaitable));
    }
    // A store that goes away closes TLS without a close_notify: the same as an end.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return Error("connection closed by redis");
    }
    if (ec) co_return Error("reading from redis failed: " + ec.message());
    if (auto st = reader_.feed(buffer_.data(), n); !st) co_return st.error();
  }
}

asio::awaitable<Status> RespStream::write(std::string_view bytes) {
  const auto buffer = asio::buffer(bytes.data(), bytes.size());
  boost::system::error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(*tls_, buffer, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(socket_, buffer, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return Error("writing to redis failed: " + ec.message());
  co_return Status{};
}

std::size_t RespStream::writeNow(std::string_view bytes) noexcept {
  if (tls_ || !socket_.non_blocking()) return 0;
  boost::system::error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  return ec ? 0 : n;
}

void RespStream::close() noexcept {
  // No close_notify: the connection is dropped, as the store drops ours.
  boost::system::error_code ec;
  tcp::socket& s = tls_ ? tls_->next_layer() : socket_;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

}  // namespace vevuzezu::server
