#pragma once
// One connection to the store speaking RESP, over TCP or TLS as the settings say: connect,
// the TLS handshake, AUTH and SELECT, then formatted commands written and whole replies
// read. Every user of the store (the pool's connections, the hub, subscriptions, each
// cluster node's) opens its connections here, so none can skip a step. No time-outs and no
// locking of its own: the owner runs every call on one strand and races slow steps against
// a timer. One read and one write may be outstanding at the same time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/address.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/resp_reader.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class RespStream {
 public:
  // `settings` give the transport, the credentials and the limits; `address` is where to
  // go (one server's address, or a cluster node's).
  RespStream(boost::asio::any_io_executor ex, StoreAddress address,
             std::shared_ptr<const StoreSettings> settings);

  // Resolves the host, connects, makes the TLS handshake (verifying the store's
  // certificate and name) when the settings ask for TLS, then sends AUTH (when a password
  // or user is set) and SELECT (when the database is not 0) and checks their replies. A
  // refused handshake or AUTH is reported to the settings' StoreAccess as well.
  boost::asio::awaitable<Status> open();
  // The next whole reply. Error replies of the store come back as Reply values of kind
  // Kind::error; only connection and protocol failures are errors here.
  boost::asio::awaitable<Result<Reply>> readReply();
  boost::asio::awaitable<Status> write(std::string_view bytes);
  // Writes what the socket takes at once, without waiting: the octets written, 0 when it
  // takes none now or on TLS (which write() is for). An error is left for write() to meet.
  std::size_t writeNow(std::string_view bytes) noexcept;
  // Idempotent; outstanding reads and writes end with an error.
  void close() noexcept;
  const StoreAddress& address() const noexcept { return address_; }

 private:
  boost::asio::awaitable<Status> handshake();
  boost::asio::awaitable<Status> authenticate();

  boost::asio::ip::tcp::socket socket_;  // moved into tls_ by the handshake
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  StoreAddress address_;
  std::shared_ptr<const StoreSettings> settings_;
  RespReader reader_;
  std::vector<char> buffer_;
};

}  // namespace vevuzezu::server
