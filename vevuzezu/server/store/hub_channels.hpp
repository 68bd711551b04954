#pragma once
// What the subscriber hub asks of the part that holds its channels: a HubShard (one
// connection to the one server) or the ClusterHub (one connection per node of a Redis
// Cluster that serves a subscribed channel).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "vevuzezu/server/store/hub_waiter.hpp"

namespace vevuzezu::server {

class HubChannels {
 public:
  virtual ~HubChannels() = default;

  // Thread-safe; each is carried out on the holder's strand, in the order asked.
  // add: the waiter is told confirmed() once the channel is live for it, and woken from
  // then on by what is published there. remove: it hears nothing more; the last waiter
  // to leave a channel unsubscribes it.
  virtual void add(std::string channel, std::shared_ptr<HubWaiter> waiter) = 0;
  virtual void remove(std::string channel, std::shared_ptr<HubWaiter> waiter) = 0;
  virtual void wakeAll(HubWake why) = 0;
  // Closes the connections and wakes every waiter with HubWake::stopping; waiters added
  // afterwards are woken so at once.
  virtual void close() = 0;

  // Channels subscribed or being subscribed, and waiters over all channels.
  virtual boost::asio::awaitable<std::pair<std::size_t, std::size_t>> counts() = 0;
};

}  // namespace vevuzezu::server
