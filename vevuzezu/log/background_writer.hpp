#pragma once
// Hands log lines to a slow writer (the Loki push) on a thread of its own, so that the
// thread that logs only formats the line and puts it in a queue. The queue is bounded in
// lines and in bytes: when it is full the line is dropped and counted, never waited for.
// While lines are being dropped, a notice with their count goes to the output once per
// report interval ("<name>: shipping queue full, N log lines dropped in the last 1m0s
// (M in all)"). close() ships what is queued, within a time bound, before a fatal exit.
//
// The shipping thread takes every queued line at once (up to a batch bound) and hands
// them to the inner writer's writeLines(), which may push several lines in one exchange.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/metrics/counter.hpp"

namespace vevuzezu::log {

struct BackgroundWriterOptions {
  std::size_t maxLines = 10000;      // lines waiting
  std::size_t maxBytes = 16u << 20;  // bytes of the lines waiting
  std::size_t maxBatch = 1000;       // lines handed to the inner writer at once
  std::chrono::milliseconds reportInterval{60000};
  // How long close() (and the destructor) wait for the queue to be shipped.
  std::chrono::milliseconds flushTimeout{2000};
  std::string name = "log shipping";  // first word of the drop notice
  // Where a drop notice goes, called from the shipping thread. Empty: standard output.
  std::function<void(const std::string&)> notice;
  // Figures for operators, when given: the lines waiting or being handed over, kept up to
  // date as the queue changes, and a call for each line dropped because the queue was full
  // (made on the logging thread, outside the queue's lock; it must be cheap and must not
  // log).
  metrics::Gauge* queuedLines = nullptr;
  std::function<void()> onDrop;
};

class BackgroundWriter : public Writer {
 public:
  using Options = BackgroundWriterOptions;

  // Starts the shipping thread. `inner` is only ever called from that thread.
  explicit BackgroundWriter(std::shared_ptr<Writer> inner, Options options = {});
  // Ships what is queued within flushTimeout, then stops the thread. A thread still inside
  // the inner writer at the deadline is left to finish on its own.
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues the line, or drops and counts it when the queue is full. Never blocks on the
  // inner writer, never fails.
  Status writeLine(std::string_view line) override;
  // Waits, at most flushTimeout, until every line queued so far has been handed over.
  void close() override;

  // Lines dropped for a full queue since start.
  std::uint64_t dropped() const;
  // Lines waiting or being handed over.
  std::size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vevuzezu::log
