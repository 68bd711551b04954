#pragma once
// What the subscriber hub asks of the part that holds its channels: a HubShard (one
// connection to the one server) or the ClusterHub (one connection per node of a Redis
// Cluster that serves a subscribed channel).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// What both holders do alike over their channels. `Holder` keeps `strand_`, `closed_` and
// `channels_` (names to channels that derive from ChannelWaiters), all touched on the
// strand only, and says
// - with `static bool live(const Channel&)` whether a newcomer is confirmed at once, and
//   with `static bool subscribed(const Channel&)` whether the subscription is held or
//   asked for;
// - with `joined(it, fresh)` what follows a waiter's arrival on `it` (`fresh`: the
//   channel is new), and with `emptied(it)` what follows the last waiter's leaving.
template <typename Holder>
class HubChannelsOn : public HubChannels, public std::enable_shared_from_this<Holder> {
 public:
  void add(std::string channel, std::shared_ptr<HubWaiter> waiter) final {
    auto self = this->shared_from_this();
    auto& strand = self->strand_;
    boost::asio::post(strand, [self = std::move(self), channel = std::move(channel),
                               waiter = std::move(waiter)]() mutable {
      if (self->closed_) {
        refuseJoin(*waiter);
        return;
      }
      auto [it, fresh] = self->channels_.try_emplace(std::move(channel));
      it->second.join(std::move(waiter), Holder::live(it->second));
      self->joined(it, fresh);
    });
  }

  void remove(std::string channel, std::shared_ptr<HubWaiter> waiter) final {
    auto self = this->shared_from_this();
    auto& strand = self->strand_;
    boost::asio::post(
        strand, [self = std::move(self), channel = std::move(channel), waiter = std::move(waiter)] {
          auto it = self->channels_.find(channel);
          if (it == self->channels_.end() || !it->second.leave(waiter.get())) return;
          self->emptied(it);
        });
  }

  void wakeAll(HubWake why) final {
    auto self = this->shared_from_this();
    auto& strand = self->strand_;
    boost::asio::post(strand,
                      [self = std::move(self), why] { wakeChannels(self->channels_, why); });
  }

  boost::asio::awaitable<std::pair<std::size_t, std::size_t>> counts() final {
    auto self = this->shared_from_this();
    auto strand = self->strand_;
    auto op = countsOn(std::move(self));
    co_return co_await boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
  }

 private:
  // A parameter, not a lambda's capture, carries the holder: GCC 12 may destroy a
  // capturing lambda that is a temporary of a co_await expression twice, releasing its
  // capture twice.
  static boost::asio::awaitable<std::pair<std::size_t, std::size_t>> countsOn(
      std::shared_ptr<Holder> self) {
    std::size_t subscribed = 0;
    std::size_t waiters = 0;
    for (const auto& [name, ch] : self->channels_) {
      if (Holder::subscribed(ch)) ++subscribed;
      waiters += ch.waiters.size();
    }
    co_return std::pair{subscribed, waiters};
  }
};

}  // namespace vevuzezu::server
