// The logger over several writers: fan-out order, writer errors, the threshold, fatal
// exits, the package logger and the server's pipeline as start-up builds it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_collector.hpp"
#include "vevuzezu/log/console_writer.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/server/logger/logger.hpp"
#include "vevuzezu/server/logger/server_logger.hpp"

namespace vevuzezu::log {
namespace {

using namespace std::chrono_literals;

// Records what it is given; optionally reports an error for every line.
class Recorder : public Writer {
 public:
  Recorder(std::vector<std::string>* order, std::string name, bool fail = false)
      : order_(order), name_(std::move(name)), fail_(fail) {}
  Status writeLine(std::string_view line) override {
    lines.emplace_back(line);
    if (order_) order_->push_back(name_);
    if (fail_) return Error(name_ + " is full");
    return {};
  }
  void close() override { closed = true; }

  std::vector<std::string> lines;
  bool closed = false;

 private:
  std::vector<std::string>* order_;
  std::string name_;
  bool fail_;
};

// Every test leaves the process-wide threshold as it found it.
class LogPipeline : public testing::Test {
 protected:
  void SetUp() override { saved_ = threshold(); }
  void TearDown() override { setThreshold(saved_); }

 private:
  Level saved_ = Level::trace;
};

TEST_F(LogPipeline, EachLineGoesToEveryWriterInTurn) {
  std::vector<std::string> order;
  auto console = std::make_shared<Recorder>(&order, "console");
  auto loki = std::make_shared<Recorder>(&order, "loki");
  Logger logger({console, loki});
  logger.info("one");
  logger.warn("two");
  EXPECT_EQ(order, (std::vector<std::string>{"console", "loki", "console", "loki"}));
  ASSERT_EQ(console->lines.size(), 2u);
  EXPECT_EQ(console->lines, loki->lines);
  EXPECT_EQ(nlohmann::json::parse(console->lines[1])["message"], "two");
}

TEST_F(LogPipeline, WriterErrorIsNoticedOnStandardErrorAndTheRestStillWrite) {
  std::vector<std::string> order;
  auto failing = std::make_shared<Recorder>(&order, "console", /*fail=*/true);
  auto next = std::make_shared<Recorder>(&order, "loki");
  Logger logger({failing, next});
  testing::internal::CaptureStderr();
  logger.error("request failed");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "logger: could not write log line: console is full\n");
  ASSERT_EQ(next->lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(next->lines[0])["message"], "request failed");
}

TEST_F(LogPipeline, ThresholdDropsLowerLinesBeforeFormatting) {
  const Level all[] = {Level::trace, Level::debug, Level::info,
                       Level::warn,  Level::error, Level::fatal};
  struct Case {
    Level threshold;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {Level::trace, {"trace", "debug", "info", "warn", "error", "fatal"}},
      {Level::debug, {"debug", "info", "warn", "error", "fatal"}},
      {Level::info, {"info", "warn", "error", "fatal"}},
      {Level::error, {"error", "fatal"}},
      {Level::disabled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(levelName(c.threshold)));
    auto recorder = std::make_shared<Recorder>(nullptr, "r");
    int clockReads = 0;
    Logger logger({recorder}, [&] {
      ++clockReads;
      return std::chrono::system_clock::now();
    });
    setThreshold(c.threshold);
    EXPECT_EQ(threshold(), c.threshold);
    for (Level level : all) logger.log(level, "m");
    std::vector<std::string> written;
    for (const auto& line : recorder->lines) {
      written.push_back(nlohmann::json::parse(line)["level"]);
    }
    EXPECT_EQ(written, c.written);
    // A dropped line never reached the time hook: nothing was formatted for it.
    EXPECT_EQ(clockReads, static_cast<int>(c.written.size()));
  }
}

TEST_F(LogPipeline, LoggingAtTheDisabledLevelWritesNothing) {
  auto recorder = std::make_shared<Recorder>(nullptr, "r");
  Logger logger({recorder});
  setThreshold(Level::trace);
  logger.log(Level::disabled, "never");
  EXPECT_TRUE(recorder->lines.empty());
}

// Writes what it receives to standard error and says when it is closed, so that a death
// test can see both through the dying process's standard error.
class StderrWriter : public Writer {
 public:
  void write(std::string_view line) override { std::cerr << "line: " << line << std::flush; }
  void close() override { std::cerr << "closed" << std::endl; }
};

TEST_F(LogPipeline, FatalWritesTheLineClosesWritersAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Logger logger({std::make_shared<StderrWriter>()});
  EXPECT_EXIT(
      {
        setThreshold(Level::info);
        logger.fatal("cannot listen on localhost:8080");
      },
      testing::ExitedWithCode(1),
      R"(line: \{"level":"fatal","time":"[^"]+","message":"cannot listen on localhost:8080"\}
closed)");
  // Console form too, as start-up would see it.
  Logger console({std::make_shared<ConsoleWriter>(std::cerr, false)});
  EXPECT_EXIT(console.fatal("boom"), testing::ExitedWithCode(1), "[0-9T:+Z-]+ FTL boom\n");
}

TEST_F(LogPipeline, FatalExitsEvenWhenLoggingIsDisabled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Logger logger({std::make_shared<StderrWriter>()});
  EXPECT_EXIT(
      {
        setThreshold(Level::disabled);
        logger.fatal("listener failed");
      },
      testing::ExitedWithCode(1), "^closed\n$");
}

TEST_F(LogPipeline, PackageLoggerIsConsoleOnlyUntilStartUpInstallsOne) {
  // Before anything is installed the package logger writes to the console. Whatever ran
  // before in this process may have installed one, so this is seen in a fresh process
  // (the threadsafe style runs the statement in a new run of this program), with its
  // standard output sent where the check reads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setThreshold(Level::trace);
        ::setenv("NO_COLOR", "1", 1);
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        server::logger().info("early");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^[0-9T:+Z-]+ INF early\n$");

  // Installing one routes the package logger's lines there; the logger that was in place
  // before (every installed one lives as long as the process) is put back at the end.
  const Logger& previous = server::logger();
  struct Restore {
    const Logger& previous;
    ~Restore() {
      server::setLogger(std::shared_ptr<const Logger>(&previous, [](const Logger*) {}));
    }
  } restore{previous};
  auto recorder = std::make_shared<Recorder>(nullptr, "r");
  auto installed = std::make_shared<const Logger>(std::vector<std::shared_ptr<Writer>>{recorder});
  server::setLogger(installed);
  EXPECT_EQ(&server::logger(), installed.get());
  server::logger().info("routed");
  ASSERT_EQ(recorder->lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(recorder->lines[0])["message"], "routed");
}

TEST_F(LogPipeline, ServerPipelineWritesConsoleThenPushesWithServerLabels) {
  kestotest::HttpCollector collector;
  auto logger = server::createServerLogger(collector.url());
  setThreshold(Level::debug);
  testing::internal::CaptureStdout();
  logger->info("Using Storage : redis://localhost:6379");
  logger->trace("below the threshold");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INF"), std::string::npos);
  EXPECT_NE(out.find("Using Storage : redis://localhost:6379"), std::string::npos) << out;
  EXPECT_EQ(out.find("below the threshold"), std::string::npos);

  // The push happens on the shipping thread.
  ASSERT_TRUE(collector.waitForRequests(1, std::chrono::seconds(30)));
  ASSERT_EQ(collector.requestCount(), 1u);
  const auto body = nlohmann::json::parse(collector.requests()[0].body);
  EXPECT_EQ(body["streams"][0]["stream"], (nlohmann::json{{"app", "kestosrv"},
                                                          {"code", KESTO_CODE_TAG},
                                                          {"level", "info"},
                                                          {"platform", "linux"}}));
  EXPECT_EQ(body["streams"][0]["values"][0][1], "Using Storage : redis://localhost:6379");
}

// A collector that never answers must not hold the threads that log: each call returns
// after the console line, the push waits on the shipping thread alone.
TEST_F(LogPipeline, ServerPipelineDoesNotWaitForTheCollector) {
  kestotest::HttpCollector collector;
  collector.setReply(kestotest::HttpCollector::Reply::hang);
  LokiWriterOptions loki;
  loki.timeouts.total = std::chrono::seconds(120);  // a push would hold its caller that long
  log::BackgroundWriterOptions shipping;
  shipping.flushTimeout = std::chrono::milliseconds(100);
  auto logger = server::createServerLogger(collector.url(), std::move(loki), std::move(shipping));
  setThreshold(Level::info);

  testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) logger->info("line " + std::to_string(i));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("line 19"), std::string::npos);
  // The first push is stuck in the collector; the other lines wait in the queue.
  ASSERT_TRUE(collector.waitForRequests(1, std::chrono::seconds(30)));
  EXPECT_EQ(collector.requestCount(), 1u);
  logger.reset();  // close gives up after its bound; the collector then hangs up
}

TEST(ServerPipeline, StartUpInstallsItsLoggerAsThePackageLogger) {
  // Nothing is logged: the build's push URL is not a collector this test controls.
  auto logger = server::installServerLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(&server::logger(), logger.get());
  EXPECT_EQ(server::serverLabels(),
            (std::map<std::string, std::string>{
                {"app", "kestosrv"}, {"code", KESTO_CODE_TAG}, {"platform", "linux"}}));
}

}  // namespace
}  // namespace vevuzezu::log
