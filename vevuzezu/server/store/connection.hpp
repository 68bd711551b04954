#pragma once
// One pooled connection to the store. Commands from any thread are queued on the
// connection's strand, written back to back (pipelined) and matched with their replies
// in order as its StoreLink reads them. The socket is opened on first use and again on the
// next use after it broke; while it is down, commands fail at once with the connect
// error instead of waiting.
//
// Not for blocking commands (BLPOP, SUBSCRIBE, ...): they would hold up every command
// queued behind them. The subscriber hub has connections of its own.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/reply.hpp"
#include "vevuzezu/server/store/store_link.hpp"
#include "vevuzezu/server/store/store_options.hpp"

namespace vevuzezu::server {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor ex, std::shared_ptr<const StoreSettings> settings);

  // Sends one formatted command (see formatCommand) and waits for its reply, bounded by
  // the command time-out. An error reply of the store becomes the Error of errorOfReply. Cancelling
  // the awaiting coroutine ends the wait at once; the reply, when it comes, is dropped.
  boost::asio::awaitable<Result<Reply>> command(std::string formatted);

  // How far a command got, for a caller that may send it again elsewhere: one that was
  // never written (the connection could not be opened, or the client is closed) cannot
  // have run in the store; one whose reply was lost may have.
  enum class Reached { notSent, sent, replied };
  struct Tracked {
    Result<Reply> result;
    Reached reached = Reached::notSent;
    std::optional<Reply> errorReply;  // the store's error reply that `result` fails with
    std::vector<Reply> replies;       // every reply, for pipeline()
  };
  // `formatted` may hold several commands written back to back (an ASKING before the
  // command it applies to); their replies are read in order and the last one is returned,
  // unless an earlier one was an error reply, which is returned instead.
  boost::asio::awaitable<Tracked> commandTracked(std::string formatted, std::size_t commands = 1);

  // `commands` formatted commands written back to back in one write (a pipeline): every
  // reply, in order, error replies among them as values. Costs one round trip whatever
  // their number. Fails as a whole only when the connection could not be opened, was lost,
  // or the time-out passed (some of the commands may have run then).
  boost::asio::awaitable<Result<std::vector<Reply>>> pipeline(std::string formatted,
                                                              std::size_t commands);

  // Closes the socket and fails every waiting command; later commands fail too.
  // Thread-safe.
  void close();

  // Commands currently waiting on this connection (for choosing the least busy one).
  std::size_t load() const noexcept { return load_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    explicit Pending(boost::asio::any_io_executor ex) : done(std::move(ex)) {}
    std::size_t before = 0;        // replies still to come before the one returned
    std::optional<Reply> earlier;  // an error reply among those
    std::optional<Result<Reply>> result;
    std::optional<Reply> errorReply;
    bool replied = false;
    bool keepAll = false;  // pipeline(): every reply is kept, in `all`
    std::vector<Reply> all;
    boost::asio::steady_timer done;  // expires at the time-out; cancelled by the reply
  };

  boost::asio::awaitable<Tracked> send(std::string formatted, std::size_t commands, bool keepAll);
  boost::asio::awaitable<std::optional<Tracked>> run(std::string formatted, std::size_t commands,
                                                     bool keepAll);
  void onReply(Reply r);
  // Fails what waits on the socket that ended.
  void onLost(const Error& error);

  boost::asio::any_io_executor strand_;  // a strand (see ioStrand)
  std::shared_ptr<const StoreSettings> settings_;
  std::atomic<std::size_t> load_{0};

  // Everything below is touched on strand_ only.
  StoreLink link_;
  std::deque<std::shared_ptr<Pending>> pending_;  // in the order written
};

}  // namespace vevuzezu::server
