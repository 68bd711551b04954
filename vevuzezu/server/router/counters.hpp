#pragma once
// The statistics counters ("statistics:messages:..."): each request kind raises its own,
// before anything else of it is done. Nothing in the server reads them; they are for the
// operator. A counter the store refuses for memory is skipped (and counted as skipped):
// a full store must still let owners pull, which frees memory. Any other failure of an
// increment ends the request.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

class Counters {
 public:
  explicit Counters(StoreClient& client) : client_(client) {}

  // One INCR of `counter`, uncancellable.
  boost::asio::awaitable<Status> raise(std::string_view counter);

  // The answer of a script that raised a counter among its own writes: a refusal for
  // memory skips the count like raise() does.
  static Status counted(const Result<Reply>& reply);

 private:
  StoreClient& client_;
};

}  // namespace vevuzezu::server
