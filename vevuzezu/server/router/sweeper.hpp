#pragma once
// The sweep of expired messages: with a message time to live set, messages that nobody
// pulls would otherwise stay in the store for good (the pull drops the expired messages
// only of the keys it reads). The sweep walks the "msg:" keys with SCAN, a bounded number
// per step with a pause between steps, and drops from each key the messages older than
// the time to live; once it has seen every key it rests, then starts again.
//
// It is one coroutine on the serving io_context and only ever awaits the store, so it
// never holds a serving thread. Each step costs the store one SCAN and one script per key
// found (O(log n + removed) each), which also keeps the key's byte total
// (keys::mailboxBytes) exact.
//
// Obligations of the owner: start() once serving can start; call stop() before the store
// client goes away, then keep the io_context running until done() (or stop running it
// altogether): a step already sent to the store finishes first.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

class MessageSweeper {
 public:
  struct Options {
    std::int64_t messageTtl = 0;     // seconds; 0 or below: nothing expires, start() does nothing
    std::int64_t keysPerStep = 100;  // the COUNT of one SCAN
    std::chrono::milliseconds pause{100};                      // between two steps
    std::chrono::milliseconds rest{std::chrono::seconds(60)};  // between two walks
  };

  // `client` must outlive the sweep (see the obligations above).
  MessageSweeper(boost::asio::any_io_executor ex, StoreClient& client, Options options);
  ~MessageSweeper();  // stops the sweep
  MessageSweeper(const MessageSweeper&) = delete;
  MessageSweeper& operator=(const MessageSweeper&) = delete;

  // Starts the sweep; does nothing when messageTtl is not above 0 or when already started.
  void start();
  // Ends the sweep at its next pause. Thread-safe, idempotent.
  void stop();
  // True when the sweep is not running (never started, or ended after stop()).
  bool done() const noexcept;

 private:
  struct State;
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace vevuzezu::server
