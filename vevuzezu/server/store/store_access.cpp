#include "vevuzezu/server/store/store_access.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/tls_reason.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

Result<std::shared_ptr<StoreAccess>> StoreAccess::create(const StoreOptions& options) {
  auto access = std::make_shared<StoreAccess>();
  if (!options.tls) return access;
  const StoreTls& t = *options.tls;
  if (t.certificateFile.empty() != t.keyFile.empty()) {
    return Error("a redis client certificate needs both its certificate and its key file");
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // TLS 1.2 and later, OpenSSL's defaults otherwise.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression,
                   ec);
  if (ec || SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return Error("cannot set up TLS to redis: " + vevuzezu::tlsReason(ec));
  }
  if (t.caFile.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return Error("cannot read the system's CA certificates: " + vevuzezu::tlsReason(ec));
  } else {
    ctx->load_verify_file(t.caFile, ec);
    if (ec)
      return Error("cannot read the redis CA file \"" + t.caFile +
                   "\": " + vevuzezu::tlsReason(ec));
  }
  if (!t.certificateFile.empty()) {
    ctx->use_certificate_chain_file(t.certificateFile, ec);
    if (ec) {
      return Error("cannot read the redis client certificate \"" + t.certificateFile +
                   "\": " + vevuzezu::tlsReason(ec));
    }
    ctx->use_private_key_file(t.keyFile, asio::ssl::context::pem, ec);
    if (ec) {
      return Error("cannot read the redis client key \"" + t.keyFile +
                   "\": " + vevuzezu::tlsReason(ec));
    }
  }
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Error("cannot set up TLS to redis: " + vevuzezu::tlsReason(ec));
  access->tls_ = std::move(ctx);
  return access;
}

void StoreAccess::refused(const Error& why) {
  int expected = open;
  if (state_.compare_exchange_strong(expected, reported, std::memory_order_relaxed)) {
    logger().error("redis refused a new connection: " + why.what());
  }
}

}  // namespace vevuzezu::server
