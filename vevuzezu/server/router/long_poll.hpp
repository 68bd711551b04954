#pragma once
// The long poll: a pull that found nothing waits for an announcement on the channels of
// its lookup keys (msgch:<lookup key>), as a member of the store client's subscriber hub,
// then pulls again. Waiting costs a membership of the hub and no store connection of its
// own; the number of waiting polls and the octets they hold are bounded.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"
#include "vevuzezu/server/router/counters.hpp"
#include "vevuzezu/server/router/mailbox.hpp"
#include "vevuzezu/server/router/pulled_messages.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

struct LongPollLimits {
  // Long polls waiting at once; beyond it a long poll is answered at once with its empty
  // answer, as if its time had run out. 0: no limit.
  std::size_t maxLongPolls = 0;
  // Octets all waiting long polls may hold together; 0: no limit.
  std::size_t maxLongPollBytes = 0;
};

class LongPoll {
 public:
  LongPoll(StoreClient& client, Counters& counters, Mailbox& mailbox, LongPollLimits limits)
      : client_(client), counters_(counters), mailbox_(mailbox), limits_(limits) {}

  // Raises "statistics:messages:messagessubscription", joins the channels of the pulled
  // lookup keys on the hub, pulls again, then waits up to `timeout` seconds (capped at
  // kMaxLongPoll) for a notification and pulls a third time. When the hub's connection
  // broke and came back during the wait, it pulls again and goes on waiting if that finds
  // nothing. It leaves the hub on every way out. Settled by the caller like a pull.
  boost::asio::awaitable<Result<PulledMessages>> wait(const ToServerMessage& msg,
                                                      std::int64_t timeout);

  // Shutdown: every waiting long poll answers now with its empty answer, and later ones
  // answer at once. Thread-safe.
  void stop();
  std::size_t waiting() const noexcept { return waiting_.load(); }
  // Of those, the ones past their second pass and asleep until a notification, their
  // deadline or their client going away.
  std::size_t sleeping() const noexcept { return sleeping_.load(); }
  // Octets the waiting long polls hold of their requests, together.
  std::size_t heldBytes() const noexcept { return heldBytes_.load(); }

  // A long poll never waits longer than this, whatever the request asks for.
  static constexpr std::int64_t kMaxLongPoll = 365LL * 24 * 3600;

 private:
  // wait() but for its counter, which `counted` says whether the re-check carried.
  boost::asio::awaitable<Result<PulledMessages>> waitFor(const ToServerMessage& msg,
                                                         std::int64_t timeout, bool& counted);
  // A pull pass of a long poll after its wait, tried twice when the first fails.
  boost::asio::awaitable<Result<PulledMessages>> passAfterWake(const ToServerMessage& msg);

  StoreClient& client_;
  Counters& counters_;
  Mailbox& mailbox_;
  const LongPollLimits limits_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> sleeping_{0};
  std::atomic<std::size_t> heldBytes_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace vevuzezu::server
