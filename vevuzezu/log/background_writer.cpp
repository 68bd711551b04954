#include "vevuzezu/log/background_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

namespace vevuzezu::log {

using SteadyClock = std::chrono::steady_clock;

struct BackgroundWriter::State {
  std::shared_ptr<Writer> inner;
  Options options;

  mutable std::mutex mu;
  std::condition_variable wake;  // lines queued, or stopping
  std::condition_variable idle;  // a batch handed over
  std::deque<std::string> queue;
  std::size_t bytes = 0;
  // Without this count close() would see an empty queue and return while the last batch was still
  // being written.
  std::size_t shipping = 0;  // lines taken from the queue and not yet handed over
  bool stopping = false;
  std::uint64_t dropped = 0;
  std::uint64_t droppedSinceReport = 0;

  // Call with mu held, after every change of the queue or of `shipping`.
  void publish() const {
    if (options.queuedLines != nullptr) {
      options.queuedLines->set(static_cast<std::int64_t>(queue.size() + shipping));
    }
  }

  void print(const std::string& text) const {
    if (options.notice) {
      options.notice(text);
      return;
    }
    const std::string line = text + "\n";
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
  }

  // The shipping thread. It owns a reference to the state, so it may outlive the writer
  // when it is left inside a slow push at shutdown.
  static void run(const std::shared_ptr<State>& self) {
    State& s = *self;
    auto nextReport = SteadyClock::now() + s.options.reportInterval;
    std::unique_lock lock(s.mu);
    while (!s.stopping) {
      s.wake.wait_until(lock, nextReport, [&] { return s.stopping || !s.queue.empty(); });
      if (SteadyClock::now() >= nextReport) {
        nextReport = SteadyClock::now() + s.options.reportInterval;
        if (s.droppedSinceReport > 0) {
          const std::string notice =
              s.options.name + ": shipping queue full, " + std::to_string(s.droppedSinceReport) +
              " log lines dropped since the last notice (" + std::to_string(s.dropped) + " in all)";
          s.droppedSinceReport = 0;
          lock.unlock();
          s.print(notice);
          lock.lock();
        }
      }
      if (s.stopping || s.queue.empty()) continue;

      std::vector<std::string> batch;
      const std::size_t n = std::min(s.queue.size(), s.options.maxBatch);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        s.bytes -= s.queue.front().size();
        batch.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
      }
      s.shipping = batch.size();
      s.publish();
      lock.unlock();
      if (Status st = s.inner->writeLines(batch); !st) {
        std::fprintf(stderr, "logger: could not write log line: %s\n", st.error().what().c_str());
      }
      lock.lock();
      s.shipping = 0;
      s.publish();
      s.idle.notify_all();
    }
  }
};

BackgroundWriter::BackgroundWriter(std::shared_ptr<Writer> inner, Options options)
    : state_(std::make_shared<State>()) {
  state_->inner = std::move(inner);
  state_->options = std::move(options);
  // A batch bound of zero would take nothing from a full queue and spin forever.
  if (state_->options.maxBatch == 0) state_->options.maxBatch = 1;
  // Started last, once the state is filled in, because the thread reads it at once.
  thread_ = std::thread([state = state_] { State::run(state); });
}

BackgroundWriter::~BackgroundWriter() {
  close();
  bool idle = false;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // Read under the same lock that sets `stopping`: the thread checks the flag before taking a
    // batch, so a zero here means no further push can begin and the join is short.
    idle = state_->shipping == 0;
  }
  state_->wake.notify_all();
  // A thread still inside a push would hold us for as long as the collector takes.
  if (idle) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

Status BackgroundWriter::writeLine(std::string_view line) {
  State& s = *state_;
  bool full = false;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping || s.queue.size() >= s.options.maxLines ||
        s.bytes + line.size() > s.options.maxBytes) {
      ++s.dropped;
      ++s.droppedSinceReport;
      full = true;
    } else {
      s.queue.emplace_back(line);
      s.bytes += line.size();
      s.publish();
    }
  }
  if (full) {
    if (s.options.onDrop) s.options.onDrop();
    return {};
  }
  s.wake.notify_one();
  return {};
}

void BackgroundWriter::close() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // Lines queued during the wait count too, so steady logging can stretch it to the full timeout.
  s.idle.wait_for(lock, s.options.flushTimeout, [&] { return s.queue.empty() && s.shipping == 0; });
}

std::uint64_t BackgroundWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

std::size_t BackgroundWriter::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->shipping;
}

}  // namespace vevuzezu::log
