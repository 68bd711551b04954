#pragma once
// One request waiting on the subscriber hub: what the hub's connections tell it (a
// channel is confirmed, a message came, a connection came back, the hub stops) and the
// timer its coroutine sleeps on. The hub's connections run on strands of their own, so
// every change is handed to the waiter's home executor, where its coroutine reads it: the
// executor of the coroutine that waits, which must be a strand (an HTTP connection's) or
// a one-thread io_context. Waiting thus costs no strand, thread or frame of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

// Why a wait on the hub ended, when it was not its deadline.
enum class HubWake {
  notified,      // a message was published on one of the channels
  resubscribed,  // a connection of the hub broke and is subscribed again: what was
                 // published meanwhile was missed, so the store must be looked at again
  stopping,      // the hub is stopping (the server shuts down): answer now
};

class HubWaiter : public std::enable_shared_from_this<HubWaiter> {
 public:
  // `home`: the executor of the coroutine that will wait (see above).
  HubWaiter(boost::asio::any_io_executor home, std::size_t channels);

  // From the hub's connections, any thread.
  void confirmed();  // one more channel is live
  void wake(HubWake why);

  // Both are awaited from a coroutine on `home`.
  // Until every channel is confirmed (false on `deadline`), or the awaiting coroutine's
  // terminal cancellation (an error of code cancelled).
  boost::asio::awaitable<Result<bool>> confirmations(
      std::chrono::steady_clock::time_point deadline);
  // The next wake-up, std::nullopt on `deadline`, or cancellation as above. Wake-ups that
  // came while nobody waited are kept: the most urgent is handed out, and the others
  // with it are dropped (each only asks the waiter to look at the store again).
  boost::asio::awaitable<Result<std::optional<HubWake>>> next(
      std::chrono::steady_clock::time_point deadline);

 private:
  enum class Until { confirmed, woken };
  boost::asio::awaitable<Result<bool>> sleep(Until until,
                                             std::chrono::steady_clock::time_point deadline);
  bool ready(Until until) const;

  boost::asio::any_io_executor home_;
  // Touched on home_ only.
  boost::asio::steady_timer timer_;
  std::size_t unconfirmed_;
  unsigned wakes_ = 0;  // bit (1 << HubWake)
};

// The waiters on one channel of a hub (HubShard, ClusterHub), and what every hub does
// with them. Touched on the hub's strand only.
struct ChannelWaiters {
  std::vector<std::shared_ptr<HubWaiter>> waiters;
  std::vector<HubWaiter*> unconfirmed;  // waiters not yet told the channel is live
  bool missed = false;                  // it was live and lost its subscription since

  // A new waiter: told confirmed() at once when the channel is `live`, else by goneLive().
  void join(std::shared_ptr<HubWaiter> waiter, bool live);
  // The waiter hears nothing more; true when nobody waits any more.
  bool leave(const HubWaiter* waiter);
  void wake(HubWake why) const;
  // The subscription is live (again): when it had been lost (`missed`, cleared here), the
  // waiters that were there before look at the store again; the newcomers (`unconfirmed`,
  // emptied here) are told the channel is live, after which they look at the store anyway.
  void goneLive();
};

// Wakes every waiter of every channel in `channels` (a map of names to ChannelWaiters).
template <typename Channels>
void wakeChannels(const Channels& channels, HubWake why) {
  for (const auto& [name, ch] : channels) ch.wake(why);
}

// A waiter that joins a hub that is closed: confirmed and woken with HubWake::stopping at
// once.
void refuseJoin(HubWaiter& waiter);

}  // namespace vevuzezu::server
