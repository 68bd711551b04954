#pragma once
// The nested-forwarding (matriochka) section of a request, as a module of its own: the
// router counts the section and calls handleMatriochka.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

// What the section needs: the store the queue lives in. It must outlive the call, which
// must be awaited on the executor the client was made with.
struct MatriochkaContext {
  StoreClient& store;
  // Requests the queue keeps: beyond it the oldest go (lowest arrival second first).
  std::int64_t maxQueue;
};

// Queues `msg` without its secret members in keys::kMatriochkaQueue, trimmed to
// ctx.maxQueue entries, and acknowledges msg.uuid in a fresh response, or fails (nothing
// acknowledged) when the store did not take it (ErrorCode::full when out of memory). The request's
// cancellation does not cut the store command off.
boost::asio::awaitable<Result<FromServerMessage>> handleMatriochka(const MatriochkaContext& ctx,
                                                                   const ToServerMessage& msg);

}  // namespace vevuzezu::server
