#pragma once
// What every new connection to the store shares beyond its address: the TLS context, made
// once from the files StoreTls names, and the notice of a store that refuses us. One per
// store client, shared by the pool, the hub, the subscriptions and every cluster node.

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class StoreAccess {
 public:
  // Reads the files of options.tls, when set; an error names the file that cannot be
  // used. Makes no connection.
  static Result<std::shared_ptr<StoreAccess>> create(const StoreOptions& options);

  // The TLS context of every connection; null when the store speaks plain TCP.
  boost::asio::ssl::context* tls() noexcept { return tls_.get(); }

  // The store refused a new connection (authentication, TLS handshake). Logged at error
  // once per outage: the first refusal after a connection was opened. Refusals before the
  // first open are left to whoever made that first attempt (start-up ends on them).
  void refused(const Error& why);
  // A new connection was opened: the next refusal starts a new outage.
  void opened() noexcept { state_.store(open, std::memory_order_relaxed); }

 private:
  enum State : int { neverOpened, open, reported };

  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::atomic<int> state_{neverOpened};
};

}  // namespace vevuzezu::server
