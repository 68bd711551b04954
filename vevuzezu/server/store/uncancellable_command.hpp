#pragma once
// A store command that the awaiting coroutine's cancellation cannot cut off half-way.
// A client going away must not drop the reply of a removal that already took messages:
// the command runs in a coroutine of its own, bound to an empty cancellation slot. The
// caller's cancellation is still recorded in its state, for the caller to look at before
// it waits on anything else.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

// `client.command(args)`, shielded as above. Must be awaited on the executor `client` was
// made with.
boost::asio::awaitable<Result<Reply>> uncancellableCommand(StoreClient& client,
                                                           std::vector<std::string> args);

// `client.pipeline(commands)`, shielded the same way.
boost::asio::awaitable<std::vector<Result<Reply>>> uncancellablePipeline(
    StoreClient& client, std::vector<std::vector<std::string>> commands);

}  // namespace vevuzezu::server
