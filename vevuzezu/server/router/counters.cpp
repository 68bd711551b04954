#include "vevuzezu/server/router/counters.hpp"

#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/metrics/store_metrics.hpp"
#include "vevuzezu/server/store/command_args.hpp"
#include "vevuzezu/server/store/uncancellable_command.hpp"

namespace vevuzezu::server {

namespace asio = boost::asio;

Status Counters::counted(const Result<Reply>& reply) {
  if (!reply && reply.error().code() == ErrorCode::full) {
    metrics::storeMetrics.countersSkipped.add();
    return Status{};
  }
  if (!reply) return reply.error();
  return Status{};
}

asio::awaitable<Status> Counters::raise(std::string_view counter) {
  co_return counted(co_await uncancellableCommand(client_, commandArgs("INCR", counter)));
}

}  // namespace vevuzezu::server
