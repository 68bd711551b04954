#include "kestosrv/http/server_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "vevuzezu/tls_reason.hpp"

namespace kestosrv::http {

namespace ssl = boost::asio::ssl;

namespace {

std::string quoted(const std::string& file) { return "\"" + file + "\""; }

vevuzezu::Result<std::shared_ptr<ssl::context>> createContext(const std::string& certificateFile,
                                                              const std::string& keyFile) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  // TLS 1.2 and 1.3, OpenSSL's defaults otherwise (its ciphers, no compression, no
  // renegotiation asked by a client).
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  if (ec || SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return vevuzezu::Error("cannot set up TLS: " + vevuzezu::tlsReason(ec));
  }
  // An encrypted key is refused instead of asking for its passphrase on the terminal.
  ctx->set_password_callback([](std::size_t, ssl::context::password_purpose) { return ""; }, ec);
  ctx->use_certificate_chain_file(certificateFile, ec);
  if (ec) {
    return vevuzezu::Error("cannot read the TLS certificate " + quoted(certificateFile) + ": " +
                           vevuzezu::tlsReason(ec));
  }
  // Loading the key also checks it against the certificate.
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) {
    // asio takes OpenSSL's error code off its queue into `ec`.
    const auto e = static_cast<unsigned long>(ec.value());
    if (ec.category() == boost::asio::error::get_ssl_category() && ERR_GET_LIB(e) == ERR_LIB_X509 &&
        ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return vevuzezu::Error("the TLS key " + quoted(keyFile) +
                             " does not belong to the certificate " + quoted(certificateFile));
    }
    return vevuzezu::Error("cannot read the TLS key " + quoted(keyFile) + ": " +
                           vevuzezu::tlsReason(ec));
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return vevuzezu::Error("the TLS key " + quoted(keyFile) +
                           " does not belong to the certificate " + quoted(certificateFile));
  }
  return ctx;
}

}  // namespace

vevuzezu::Result<std::shared_ptr<ServerTls>> ServerTls::load(std::string certificateFile,
                                                             std::string keyFile) {
  auto ctx = createContext(certificateFile, keyFile);
  if (!ctx) return ctx.error();
  return std::make_shared<ServerTls>(std::move(certificateFile), std::move(keyFile),
                                     std::move(*ctx));
}

std::shared_ptr<ssl::context> ServerTls::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

vevuzezu::Status ServerTls::reload() {
  auto ctx = createContext(certificateFile_, keyFile_);
  if (!ctx) return ctx.error();
  std::lock_guard lock(mu_);
  current_ = std::move(*ctx);
  return vevuzezu::Status{};
}

}  // namespace kestosrv::http
