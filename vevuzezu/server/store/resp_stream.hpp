#pragma once
// One TCP connection to the store speaking RESP: connect (with AUTH and SELECT), write
// formatted commands, read whole replies. No time-outs and no locking of its own: the
// owner runs every call on one strand and races slow steps against a timer. One read and
// one write may be outstanding at the same time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/address.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/resp_reader.hpp"

namespace vevuzezu::server {

class RespStream {
 public:
  RespStream(boost::asio::any_io_executor ex, StoreAddress address, ReplyLimits limits);

  // Resolves the host, connects, then sends AUTH (when password is not empty) and SELECT
  // (when db is not 0) and checks their replies.
  boost::asio::awaitable<Status> open(const std::string& password, int db);
  // The next whole reply. Error replies of the store come back as Reply values of kind
  // kError; only connection and protocol failures are errors here.
  boost::asio::awaitable<Result<Reply>> readReply();
  boost::asio::awaitable<Status> write(std::string_view bytes);
  // Idempotent; outstanding reads and writes end with an error.
  void close() noexcept;
  const StoreAddress& address() const noexcept { return address_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  StoreAddress address_;
  RespReader reader_;
  std::vector<char> buffer_;
};

}  // namespace vevuzezu::server
