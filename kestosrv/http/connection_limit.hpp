#pragma once
// The cap on open client connections. Every accepted connection holds a slot for its
// whole life (a WebSocket included). When every slot is taken, the connection that has
// waited longest for its next keep-alive request is closed to make room; a connection
// that is busy (reading a request, running a handler such as a long poll, writing, or
// carrying a WebSocket) is never taken. With nothing idle to close, the newcomer is
// refused. At shutdown it also closes the connections, each when it has nothing under way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace kestosrv::http {

namespace asio = boost::asio;

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
  struct Entry;

 public:
  // Held by one connection; frees its slot when destroyed.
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
    // A request began to arrive. False when the slot was reclaimed meanwhile: the
    // connection must then close without serving it.
    bool endIdle();

   private:
    friend class ConnectionLimit;
    Slot(std::shared_ptr<ConnectionLimit> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    std::shared_ptr<ConnectionLimit> owner_;
    std::shared_ptr<Entry> entry_;
  };

  // `max` slots; at least one.
  explicit ConnectionLimit(std::size_t max);

  // A slot for a connection served on `executor`, or nullptr when every slot is busy.
  // Thread-safe.
  std::unique_ptr<Slot> admit(asio::any_io_executor executor);

  std::size_t max() const { return max_; }
  std::size_t open() const;

  // Shutdown: no more connections are admitted, idle ones are closed now, busy ones
  // close after their current response. Thread-safe.
  void drain();

 private:
  struct Entry {
    asio::any_io_executor executor;
    asio::ip::tcp::socket* socket = nullptr;  // touched on `executor` only
    // Under the limit's mutex:
    bool idle = false;
    bool reclaimed = false;
    std::list<std::shared_ptr<Entry>>::iterator idleAt;
  };

  const std::size_t max_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  bool draining_ = false;
  std::list<std::shared_ptr<Entry>> idle_;  // longest idle first
};

// The default cap for a process allowed `descriptors` open files: all of them but a
// reserve for the store's connections, the listener, log and configuration files.
std::size_t defaultConnectionLimit(std::size_t descriptors);
// The same for the process's own soft RLIMIT_NOFILE.
std::size_t defaultConnectionLimit();

}  // namespace kestosrv::http
