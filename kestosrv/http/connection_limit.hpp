#pragma once
// The cap on open client connections. Every accepted connection holds a slot for its
// whole life (a WebSocket included). When every slot is taken, a connection gives way to
// the newcomer, in this order:
//   1. the one that has waited longest for its next keep-alive request;
//   2. where the limit was made with `reclaimHeads`, the one that has waited longest on
//      an unfinished request head (the operators' listener, where only probes and
//      scrapers come, whose heads arrive at once);
//   3. one reading a request body more slowly than the body's minimum rate, on average
//      since its body began (at least kBehindAfter ago): a body trickled to hold a slot.
// A connection running a handler (a long poll), writing, or carrying a WebSocket is never
// taken. With nothing to take, the newcomer is refused. At shutdown it also closes the
// connections, each when it has nothing under way.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace kestosrv::http {

namespace asio = boost::asio;

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
  struct Entry;

 public:
  using Clock = std::chrono::steady_clock;

  // How long a body must have been arriving before its rate so far can make it give way:
  // its first packets may still be on their way.
  static constexpr auto kBehindAfter = std::chrono::seconds(1);

  // Held by one connection; frees its slot when destroyed. A connection moves through
  // head → body → busy → idle → head ...; each step but idle returns false when the slot
  // was reclaimed meanwhile: the connection must then close without going on (its socket
  // is being closed on its executor anyway).
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The connection's socket, closed on the connection's executor when the slot is
    // reclaimed. Call on that executor; the socket must stay alive as long as the slot.
    void attach(asio::ip::tcp::socket& socket);
    // The connection waits for its next request: it may be reclaimed from now on. False
    // when the server is draining: the connection must close instead of waiting.
    bool beginIdle();
    // The server is draining: the connection closes after its current response.
    bool draining() const;
    // A request began to arrive after an idle wait. Also false when the server is
    // draining.
    bool endIdle();
    // The next request's head is read without an idle wait (it came with the last one).
    bool beginHead();
    // The head is in; its body of at least `minRate` octets a second (0: any rate)
    // follows. Report its progress with bodyReceived.
    bool beginBody(std::uint64_t minRate);
    // Octets of the body received so far. Cheap: no lock.
    void bodyReceived(std::uint64_t octets);
    // The request is in (or refused); the connection handles it and answers.
    bool beginBusy();

   private:
    friend class ConnectionLimit;
    Slot(std::shared_ptr<ConnectionLimit> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    bool moveTo(int phase);
    std::shared_ptr<ConnectionLimit> owner_;
    std::shared_ptr<Entry> entry_;
  };

  // `max` slots; at least one. `reclaimHeads`: see above.
  explicit ConnectionLimit(std::size_t max, bool reclaimHeads = false);

  // A slot for a connection served on `executor`, or nullptr when every slot is busy.
  // The connection starts reading its first request's head. Thread-safe.
  std::unique_ptr<Slot> admit(asio::any_io_executor executor);

  std::size_t max() const { return max_; }
  std::size_t open() const;

  // Shutdown: no more connections are admitted, idle ones are closed now, busy ones
  // close after their current response. Thread-safe.
  void drain();

 private:
  // Where a connection is; each of the first three has a list, oldest first.
  enum Phase { idle, head, body, busy, phases = busy };

  struct Entry {
    asio::any_io_executor executor;
    asio::ip::tcp::socket* socket = nullptr;  // touched on `executor` only
    std::atomic<std::uint64_t> received{0};   // body octets, written by the connection
    // Under the limit's mutex:
    int phase = Phase::head;
    bool reclaimed = false;
    std::list<std::shared_ptr<Entry>>::iterator at;  // in listOf(*this)
    Clock::time_point since;                         // when the phase began
    std::uint64_t minRate = 0;
  };

  // Under mu_: the list holding `e`: its phase's, or unlisted_ when busy.
  std::list<std::shared_ptr<Entry>>& listOf(const Entry& e);
  // Under mu_: takes `e` out of its phase's list (it counts as busy).
  void unlist(Entry& e);
  // Under mu_: puts `e` in `phase`, at the end of its list. Its list node moves along,
  // so that a connection going through its phases costs no allocation.
  void moveEntry(Entry& e, int phase);
  // Under mu_: the connection to give way to a newcomer, taken out of its list; nullptr
  // when none may.
  std::shared_ptr<Entry> victim(Clock::time_point now);
  static void closeOnItsExecutor(const std::shared_ptr<Entry>& e);

  const std::size_t max_;
  const bool reclaimHeads_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  bool draining_ = false;
  std::list<std::shared_ptr<Entry>> lists_[Phase::phases];
  // The busy ones and those reclaimed or closed at drain, in no order; never looked at.
  std::list<std::shared_ptr<Entry>> unlisted_;
};

// The default cap for a process allowed `descriptors` open files: all of them but a
// reserve for the store's connections, the listener, log and configuration files.
std::size_t defaultConnectionLimit(std::size_t descriptors);
// The same for the process's own soft RLIMIT_NOFILE.
std::size_t defaultConnectionLimit();

}  // namespace kestosrv::http
