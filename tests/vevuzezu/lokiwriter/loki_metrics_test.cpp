// The Loki writer's figures against a real HTTP collector: lines shipped, lines dropped
// by reason, and the breaker's state, through a full open-and-close cycle.

#include "vevuzezu/metrics/loki_metrics.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/http_collector.hpp"
#include "vevuzezu/lokiwriter/lokiwriter.hpp"

namespace vevuzezu {
namespace {

using namespace std::chrono_literals;
using metrics::LokiDrop;
using metrics::lokiMetrics;
using Reply = kestotest::HttpCollector::Reply;

std::string line(const char* level, const char* message) {
  return std::string(R"({"level":")") + level + R"(","time":"2026-12-16T17:04:05+01:00",)" +
         R"("message":")" + message + "\"}\n";
}

TEST(LokiMetrics, ShippedDroppedAndBreakerFollowThePushes) {
  kestotest::HttpCollector collector;
  auto steady = std::chrono::steady_clock::time_point{std::chrono::hours{1000}};
  std::ostringstream out;
  LokiWriterOptions options;
  options.monotonic = [&] { return steady; };
  options.out = &out;
  auto writer = NewLokiWriter(collector.url(), {{"app", "kestosrv"}}, std::move(options));

  // The figures are process-wide: only their changes belong to this test.
  const auto shipped0 = lokiMetrics.shipped.value();
  const auto failed0 = lokiMetrics.dropped.value(LokiDrop::pushFailed);
  const auto breaker0 = lokiMetrics.dropped.value(LokiDrop::breakerOpen);

  // A batch of three lines of two levels: two pushes, three lines shipped.
  const std::vector<std::string> batch{line("info", "a"), line("warn", "b"), line("info", "c")};
  ASSERT_TRUE(writer->writeLines(batch).ok());
  EXPECT_EQ(collector.requestCount(), 2u);
  EXPECT_EQ(lokiMetrics.shipped.value(), shipped0 + 3);
  EXPECT_EQ(lokiMetrics.breakerOpen.value(), 0);

  // Three refused pushes open the breaker; their lines are dropped as failed.
  collector.setReply(Reply::serverError);
  for (int i = 0; i < LokiWriter::kFailureThreshold; ++i) writer->Write(line("info", "x"));
  EXPECT_EQ(lokiMetrics.dropped.value(LokiDrop::pushFailed), failed0 + 3);
  EXPECT_EQ(lokiMetrics.breakerOpen.value(), 1);

  // While it is open nothing is pushed: every line of a batch is dropped as such.
  collector.setReply(Reply::noContent);
  writer->Write(line("info", "y"));
  ASSERT_TRUE(writer->writeLines(batch).ok());
  EXPECT_EQ(lokiMetrics.dropped.value(LokiDrop::breakerOpen), breaker0 + 4);
  EXPECT_EQ(collector.requestCount(), 5u);

  // After the cool-down the next line goes out and closes it.
  steady += LokiWriter::kCoolDown;
  writer->Write(line("info", "z"));
  EXPECT_EQ(lokiMetrics.breakerOpen.value(), 0);
  EXPECT_EQ(lokiMetrics.shipped.value(), shipped0 + 4);
  EXPECT_EQ(lokiMetrics.dropped.value(LokiDrop::pushFailed), failed0 + 3);
}

}  // namespace
}  // namespace vevuzezu
