#pragma once
// The nested-forwarding (matriochka) section of a request, as a module of its own: the
// router counts the section and calls handleMatriochka.

#include <boost/asio/awaitable.hpp>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

// What the section needs: the store the queue lives in. It must outlive the call, which
// must be awaited on the executor the client was made with.
struct MatriochkaContext {
  StoreClient& store;
};

// Queues `msg` without its secret members in keys::kMatriochkaQueue and acknowledges
// msg.uuid in a fresh response, or fails (nothing acknowledged) when the store did not
// take it. The request's cancellation does not cut the store command off.
boost::asio::awaitable<Result<FromServerMessage>> handleMatriochka(const MatriochkaContext& ctx,
                                                                   const ToServerMessage& msg);

}  // namespace vevuzezu::server
