#pragma once
// Refused requests from an address that keeps sending them wait for their answers. A
// request refused before it arrived whole (a body its path refuses, one too large, a
// head too large or unreadable) costs a client nothing to send again and again, and each
// costs the server a connection, reads and an answer; a client whose refusals come
// faster than `ratePerSecond` has each further one answered after `pause`, during which
// its connection costs a timer and may give way to a newcomer under the connection cap.
// Beyond `pausedPerAddress` waiting at once, its refused connections are closed at once,
// unanswered. Other requests from that address, and other addresses, are not touched.
//
// Addresses are told apart as the client's own (IPv4) or its /64 network (IPv6). At
// most `addresses` are remembered; when that many are hot at once, newcomers are not
// paced.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kestosrv::http {

class RefusalPacing {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Refusals a second (on average, over about the last second) from one address
    // beyond which its refusals wait. 0: none ever waits.
    double ratePerSecond = 50;
    Clock::duration pause = std::chrono::seconds(1);
    std::size_t pausedPerAddress = 64;
    std::size_t addresses = 4096;
  };

  enum class Verdict {
    answer,  // at once, as usual
    pause,   // after pause()
    close,   // not at all: too many of the address's refusals wait already
  };

  using Key = std::array<std::uint8_t, 16>;

  // What one refusal is to do; while a paused one lives, it counts among its address's
  // waiting refusals.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    Verdict verdict() const { return verdict_; }

   private:
    friend class RefusalPacing;
    Ticket(RefusalPacing* owner, Key key, Verdict verdict)
        : owner_(owner), key_(key), verdict_(verdict) {}
    RefusalPacing* owner_ = nullptr;  // set for a paused one only
    Key key_{};
    Verdict verdict_ = Verdict::answer;
  };

  explicit RefusalPacing(Options options) : options_(options) {}

  // A request from `peer` was refused. Thread-safe.
  Ticket refused(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());

  Clock::duration pause() const { return options_.pause; }
  // Addresses remembered now.
  std::size_t remembered() const;

  // The key `peer` is counted under: IPv4 addresses (also IPv4-mapped IPv6 ones) whole,
  // IPv6 addresses by their first 64 bits.
  static Key keyOf(const boost::asio::ip::address& peer);

 private:
  struct Entry {
    double score = 0;  // refusals, each fading with a time constant of one second
    Clock::time_point last;
    std::size_t paused = 0;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };

  static double faded(const Entry& e, Clock::time_point now);
  // Under mu_: forgets the addresses that have nothing waiting and less than one
  // refusal's worth left.
  void sweep(Clock::time_point now);
  void release(const Key& key);

  static constexpr auto kSweepEvery = std::chrono::milliseconds(100);

  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  Clock::time_point lastSweep_{};
};

}  // namespace kestosrv::http
