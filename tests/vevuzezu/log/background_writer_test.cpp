// The shipping queue in front of a slow writer: the thread that logs never waits for it,
// a full queue drops and counts lines and says so, and what is queued is handed over in
// order before a close or a fatal exit, within a bound.

#include "vevuzezu/log/background_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vevuzezu::log {
namespace {

using namespace std::chrono_literals;

// An inner writer that records the lines it is handed and, while its gate is shut, holds
// the shipping thread inside writeLines, as a collector that does not answer would.
class SlowWriter : public Writer {
 public:
  explicit SlowWriter(bool open = true) : open_(open) {}

  Status writeLines(std::span<const std::string> lines) override {
    std::unique_lock lock(mu_);
    ++calls_;
    entered_.notify_all();
    gate_.wait(lock, [&] { return open_; });
    received_.insert(received_.end(), lines.begin(), lines.end());
    entered_.notify_all();
    return {};
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    gate_.notify_all();
  }
  // Waits until the shipping thread is inside writeLines `n` times.
  void waitCalls(int n) {
    std::unique_lock lock(mu_);
    entered_.wait(lock, [&] { return calls_ >= n; });
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable gate_;
  std::condition_variable entered_;
  bool open_;
  int calls_ = 0;
  std::vector<std::string> received_;
};

struct Notices {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  std::function<void(const std::string&)> sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu);
      lines.push_back(text);
      cv.notify_all();
    };
  }
  std::string waitFirst() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !lines.empty(); });
    return lines.front();
  }
};

std::string line(int i) { return "line " + std::to_string(i) + "\n"; }

TEST(BackgroundWriter, LoggingGoesOnWhileTheInnerWriterIsStuckAndOrderIsKept) {
  auto slow = std::make_shared<SlowWriter>(false);
  BackgroundWriter writer(slow);
  // With the inner writer stuck on the first line, every later call still returns.
  ASSERT_TRUE(writer.writeLine(line(0)).ok());
  slow->waitCalls(1);
  for (int i = 1; i < 50; ++i) ASSERT_TRUE(writer.writeLine(line(i)).ok());
  EXPECT_TRUE(slow->received().empty());
  EXPECT_EQ(writer.pending(), 50u);

  slow->open();
  writer.close();
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(line(i));
  EXPECT_EQ(slow->received(), expected);
  EXPECT_EQ(writer.dropped(), 0u);
}

TEST(BackgroundWriter, FullQueueDropsCountsAndReports) {
  const struct {
    const char* name;
    std::size_t maxLines, maxBytes;
    std::string big;  // what is written after the queue holds line 1 and 2
  } cases[] = {
      {"lines", 2, 1 << 20, "x\n"},
      {"bytes", 100, 20, std::string(10, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow = std::make_shared<SlowWriter>(false);
    Notices notices;
    BackgroundWriterOptions options;
    options.maxLines = c.maxLines;
    options.maxBytes = c.maxBytes;
    options.reportInterval = 10ms;
    options.name = "LokiWriter";
    options.notice = notices.sink();
    // The operators' figures: the lines held, and one call per line dropped.
    metrics::Gauge queued;
    std::atomic<int> drops{0};
    options.queuedLines = &queued;
    options.onDrop = [&drops] { ++drops; };
    BackgroundWriter writer(slow, options);

    ASSERT_TRUE(writer.writeLine(line(0)).ok());
    slow->waitCalls(1);  // line 0 is out of the queue, in the stuck writer
    ASSERT_TRUE(writer.writeLine(line(1)).ok());
    ASSERT_TRUE(writer.writeLine(line(2)).ok());
    ASSERT_TRUE(writer.writeLine(c.big).ok());
    ASSERT_TRUE(writer.writeLine(c.big).ok());
    EXPECT_EQ(writer.dropped(), 2u);
    EXPECT_EQ(drops.load(), 2);
    EXPECT_EQ(queued.value(), 3);  // line 0 being handed over, lines 1 and 2 waiting

    // The notice comes from the shipping thread, once it is out of the stuck push.
    slow->open();
    EXPECT_EQ(notices.waitFirst(),
              "LokiWriter: shipping queue full, 2 log lines dropped since the last notice "
              "(2 in all)");
    writer.close();
    EXPECT_EQ(slow->received(), (std::vector<std::string>{line(0), line(1), line(2)}));
    EXPECT_EQ(queued.value(), 0);
  }
}

TEST(BackgroundWriter, CloseWaitsForTheQueueButNotForever) {
  auto slow = std::make_shared<SlowWriter>(false);
  BackgroundWriterOptions options;
  options.flushTimeout = 50ms;
  BackgroundWriter writer(slow, options);
  ASSERT_TRUE(writer.writeLine(line(0)).ok());
  slow->waitCalls(1);
  writer.close();  // returns although the inner writer never finishes
  EXPECT_EQ(writer.pending(), 1u);
  slow->open();
  writer.close();
  EXPECT_EQ(writer.pending(), 0u);
  EXPECT_EQ(slow->received(), std::vector<std::string>{line(0)});
}

// The fatal path: the line is written, the writers are closed (which ships the queue),
// and only then does the process end.
class StderrWriter : public Writer {
 public:
  void write(std::string_view text) override {
    std::fprintf(stderr, "shipped: %.*s", static_cast<int>(text.size()), text.data());
  }
};

TEST(BackgroundWriter, FatalShipsTheQueuedLinesBeforeExiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setThreshold(Level::info);
        Logger logger({std::make_shared<BackgroundWriter>(std::make_shared<StderrWriter>())});
        logger.info("before");
        logger.fatal("cannot listen");
      },
      testing::ExitedWithCode(1),
      R"(shipped: \{"level":"info",[^\n]*"message":"before"\}
shipped: \{"level":"fatal",[^\n]*"message":"cannot listen"\})");
}

}  // namespace
}  // namespace vevuzezu::log
