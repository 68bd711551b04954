// LokiWriter against a real HTTP collector on a loopback port: what it pushes, when it
// stops pushing, and what it prints.

#include "vevuzezu/lokiwriter/lokiwriter.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "tests/support/http_collector.hpp"

namespace vevuzezu {
namespace {

using namespace std::chrono_literals;
using Reply = kestotest::HttpCollector::Reply;

// One hand-moved clock for both the push time stamps and the breaker timing.
struct FakeClock {
  // In milliseconds this start is 1765900000123, hence the stamp 1765900000123000000 expected in
  // the bodies below.
  std::chrono::system_clock::time_point wall{std::chrono::seconds{1765900000} + 123ms};
  std::chrono::steady_clock::time_point steady{std::chrono::hours{1000}};
  // Both clocks move together, so a test that steps past a breaker interval also shifts the push
  // time stamps by the same amount.
  void advance(std::chrono::milliseconds d) {
    wall += d;
    steady += d;
  }
};

const std::map<std::string, std::string> kLabels = {
    {"app", "kestosrv"}, {"code", "kestocpp"}, {"platform", "linux"}};

const std::string kInfoLine =
    R"({"level":"info","time":"2026-12-16T17:04:05+01:00","message":"Using Storage : x"})"
    "\n";

class LokiWriterTest : public testing::Test {
 protected:
  std::shared_ptr<LokiWriter> createWriter(std::string url,
                                           std::map<std::string, std::string> labels = kLabels,
                                           HttpPoster::Timeouts timeouts = {}) {
    LokiWriterOptions options;
    options.now = [this] { return clock_.wall; };
    options.monotonic = [this] { return clock_.steady; };
    options.out = &out_;
    options.timeouts = timeouts;
    return NewLokiWriter(url, std::move(labels), std::move(options));
  }

  // Writes one line and checks the length that every Write must report.
  void write(LokiWriter& writer, const std::string& line = kInfoLine) {
    // The full length, newline included, is expected whatever became of the line: pushed, refused
    // by the collector, held back by an open breaker, not JSON, or given to a disabled writer.
    // Callers therefore can't learn of a lost line from this value.
    EXPECT_EQ(writer.Write(line), line.size());
  }

  std::vector<std::string> printed() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  kestotest::HttpCollector collector_;
  FakeClock clock_;
  std::ostringstream out_;
};

TEST(LokiPushUrl, OnlyAbsoluteHttpUrlsWithAHostEnable) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:3100/loki/api/v1/push", true},
      {"https://logs.example/loki/api/v1/push", true},
      {"HTTP://127.0.0.1:3100/loki/api/v1/push", true},
      {"HtTpS://[::1]:3100/x", true},
      {"http://host", true},
      {"", false},
      {"ftp://127.0.0.1/loki/api/v1/push", false},
      {"ws://127.0.0.1/", false},
      {"http://", false},
      {"http:///loki/api/v1/push", false},
      {"/loki/api/v1/push", false},
      {"127.0.0.1:3100/loki/api/v1/push", false},
      {"localhost", false},
      {"mailto:ops@example", false},
      {"http:/loki/api/v1/push", false},
      {"http:localhost:3100", false},
      {"http://user@/x", false},
      {"http://:3100/x", false},
      {"http://host:port/x", false},
      {"http://user:pw@host:3100/x", true},
      {"http://[::1/x", false},
      {"http://host name/x", false},
      {"http://host/\n", false},
  };
  for (const auto& [url, enabled] : cases) {
    EXPECT_EQ(isHttpPushUrl(url), enabled) << url;
  }
  EXPECT_FALSE(isHttpPushUrl(std::string_view("http://host\0x", 13)));
}

TEST_F(LokiWriterTest, DisabledWriterSendsAndPrintsNothing) {
  const std::string port = std::to_string(collector_.port());
  // Each would reach the collector if the writer took it for usable.
  const std::string urls[] = {"", "ftp://127.0.0.1:" + port + "/loki/api/v1/push",
                              "http:///loki/api/v1/push", "127.0.0.1:" + port + "/x"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto writer = createWriter(url);
    EXPECT_TRUE(writer->disabled());
    for (int i = 0; i < 4; ++i) write(*writer);
    write(*writer, "not json");
    EXPECT_EQ(writer->breakerState().failureCount, 0);
  }
  EXPECT_EQ(collector_.requestCount(), 0u);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(LokiWriterTest, PushesOneStreamWithTheLineAndItsLevel) {
  auto writer = createWriter(collector_.url());
  ASSERT_FALSE(writer->disabled());
  write(*writer, R"({"level":"warn","time":"2026-12-16T17:04:05+01:00","message":"a <b> & \"c\""})"
                 "\n");
  ASSERT_EQ(collector_.requestCount(), 1u);
  const auto request = collector_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/loki/api/v1/push");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.body,
            R"({"streams":[{"stream":{"app":"kestosrv","code":"kestocpp","level":"warn",)"
            R"("platform":"linux"},"values":[["1765900000123000000",)"
            R"("a \u003cb\u003e \u0026 \"c\""]]}]})");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(writer->breakerState().failureCount, 0);
}

TEST_F(LokiWriterTest, TimeStampIsTakenAtPushTime) {
  auto writer = createWriter(collector_.url());
  write(*writer);
  clock_.advance(2500ms);
  write(*writer);
  ASSERT_EQ(collector_.requestCount(), 2u);
  EXPECT_NE(collector_.requests()[0].body.find(R"("1765900000123000000")"), std::string::npos);
  EXPECT_NE(collector_.requests()[1].body.find(R"("1765900002623000000")"), std::string::npos);
}

TEST_F(LokiWriterTest, MissingOrNonTextMembersBecomeEmptyTexts) {
  auto writer = createWriter(collector_.url(), {{"app", "kestosrv"}});
  struct Case {
    std::string line;
    std::string values;
    std::string level;
  };
  const Case cases[] = {
      {R"({"level":"debug","time":"t"})", R"([["1765900000123000000",""]])", "debug"},
      {R"({"level":7,"message":["x"]})", R"([["1765900000123000000",""]])", ""},
      {R"({})", R"([["1765900000123000000",""]])", ""},
      {R"({"message":"no level","extra":{"a":1}})", R"([["1765900000123000000","no level"]])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    collector_.clear();
    write(*writer, c.line);
    ASSERT_EQ(collector_.requestCount(), 1u);
    EXPECT_EQ(collector_.requests()[0].body,
              R"({"streams":[{"stream":{"app":"kestosrv","level":")" + c.level + R"("},"values":)" +
                  c.values + "}]}");
  }
}

TEST_F(LokiWriterTest, ConfiguredLevelLabelIsReplacedByTheLinesLevel) {
  auto writer = createWriter(collector_.url(), {{"level", "configured"}, {"app", "kestosrv"}});
  for (const char* level : {"info", "error"}) {
    collector_.clear();
    write(*writer, std::string(R"({"level":")") + level + R"(","message":"m"})");
    ASSERT_EQ(collector_.requestCount(), 1u);
    EXPECT_NE(collector_.requests()[0].body.find(std::string(R"("level":")") + level + "\""),
              std::string::npos);
    EXPECT_EQ(collector_.requests()[0].body.find("configured"), std::string::npos);
  }
}

TEST_F(LokiWriterTest, LineThatIsNotAJsonObjectIsDroppedUncounted) {
  auto writer = createWriter(collector_.url());
  collector_.setReply(Reply::serverError);
  write(*writer);  // one failure, so that "uncounted" is visible
  ASSERT_EQ(writer->breakerState().failureCount, 1);
  for (const char* bad : {"not json\n", "[1,2,3]\n", "\"text\"\n", "{\"level\":", "", "42"}) {
    SCOPED_TRACE(bad);
    write(*writer, bad);
  }
  EXPECT_EQ(collector_.requestCount(), 1u);
  EXPECT_EQ(writer->breakerState().failureCount, 1);
}

TEST_F(LokiWriterTest, AnyStatusButNoContentIsAFailure) {
  const std::pair<Reply, const char*> cases[] = {{Reply::ok, "200"}, {Reply::serverError, "500"}};
  for (const auto& [reply, status] : cases) {
    SCOPED_TRACE(status);
    out_.str("");
    collector_.setReply(reply);
    auto writer = createWriter(collector_.url());
    write(*writer);
    EXPECT_EQ(writer->breakerState().failureCount, 1);
    EXPECT_EQ(out_.str(),
              std::string("LokiWriter: warning - received non-204 response from Loki: ") + status +
                  " (failure 1/3)\n");
  }
}

TEST_F(LokiWriterTest, ThreeQuickFailuresWarnOnceThenOpenSilentlyForFiveMinutes) {
  auto writer = createWriter(collector_.url());
  collector_.setReply(Reply::ok);
  for (int i = 0; i < 3; ++i) {
    write(*writer);
    clock_.advance(10s);
  }
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "LokiWriter: warning - received non-204 response from Loki: 200 "
                           "(failure 1/3)"}));
  EXPECT_TRUE(writer->breakerState().circuitOpen);
  EXPECT_EQ(collector_.requestCount(), 3u);

  // Open: lines up to just under five minutes after the last failure cause no traffic.
  collector_.setReply(Reply::noContent);
  clock_.advance(60s);
  write(*writer);
  clock_.advance(LokiWriter::kCoolDown - 60s - 10s - 1ms);
  write(*writer);
  EXPECT_EQ(collector_.requestCount(), 3u);
  EXPECT_EQ(printed().size(), 1u);
  EXPECT_TRUE(writer->breakerState().circuitOpen);
}

TEST_F(LokiWriterTest, FailuresAMinuteApartWarnEachTimeAndAnnounceTheBreaker) {
  auto writer = createWriter(collector_.url());
  collector_.setReply(Reply::serverError);
  for (int i = 0; i < 3; ++i) {
    write(*writer);
    clock_.advance(61s);
  }
  EXPECT_EQ(printed(),
            (std::vector<std::string>{
                "LokiWriter: warning - received non-204 response from Loki: 500 (failure 1/3)",
                "LokiWriter: warning - received non-204 response from Loki: 500 (failure 2/3)",
                "LokiWriter: circuit breaker opened after 3 failures (last error: received "
                "non-204 response from Loki: 500). Remote logging disabled for 5m0s."}));
  EXPECT_EQ(writer->breakerState().failureCount, 3);
  EXPECT_TRUE(writer->breakerState().circuitOpen);
}

TEST_F(LokiWriterTest, SuccessAfterAFailureRestoresTheConnection) {
  auto writer = createWriter(collector_.url());
  collector_.setReply(Reply::serverError);
  write(*writer);
  collector_.setReply(Reply::noContent);
  write(*writer);
  write(*writer);  // count already 0: nothing more to say
  EXPECT_EQ(printed(),
            (std::vector<std::string>{
                "LokiWriter: warning - received non-204 response from Loki: 500 (failure 1/3)",
                "LokiWriter: connection restored to " + collector_.url()}));
  EXPECT_EQ(writer->breakerState().failureCount, 0);
}

TEST_F(LokiWriterTest, FirstLineFiveMinutesAfterTheLastFailureClosesTheBreaker) {
  auto writer = createWriter(collector_.url());
  collector_.setReply(Reply::serverError);
  for (int i = 0; i < 3; ++i) write(*writer);
  ASSERT_TRUE(writer->breakerState().circuitOpen);
  const auto before = out_.str();

  collector_.setReply(Reply::noContent);
  clock_.advance(LokiWriter::kCoolDown);
  write(*writer);
  EXPECT_EQ(collector_.requestCount(), 4u);
  EXPECT_FALSE(writer->breakerState().circuitOpen);
  EXPECT_EQ(writer->breakerState().failureCount, 0);
  EXPECT_EQ(out_.str(), before);  // a success at count 0 prints nothing
}

TEST_F(LokiWriterTest, FailureAfterTheCoolDownStartsCountingAgain) {
  auto writer = createWriter(collector_.url());
  collector_.setReply(Reply::serverError);
  for (int i = 0; i < 3; ++i) write(*writer);
  clock_.advance(LokiWriter::kCoolDown);
  write(*writer);  // closes the breaker, fails again: count 1, warning due (5 min since)
  EXPECT_EQ(writer->breakerState().failureCount, 1);
  EXPECT_FALSE(writer->breakerState().circuitOpen);
  EXPECT_EQ(printed().back(),
            "LokiWriter: warning - received non-204 response from Loki: 500 (failure 1/3)");
  EXPECT_EQ(collector_.requestCount(), 4u);
}

// A port with nothing listening: bound once by us, then released.
std::uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which makes bind() choose a free one; getsockname()
  // then reads back which. listen() is never called, so a connection to the port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(LokiWriterTest, UnreachableCollectorCountsAsAFailedSend) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/loki/api/v1/push";
  auto writer = createWriter(url);
  write(*writer);
  EXPECT_EQ(writer->breakerState().failureCount, 1);
  const std::string prefix =
      "LokiWriter: warning - failed to send log to Loki: Post \"" + url + "\": ";
  ASSERT_EQ(printed().size(), 1u);
  EXPECT_EQ(printed()[0].rfind(prefix, 0), 0u) << printed()[0];
  EXPECT_NE(printed()[0].find("(failure 1/3)"), std::string::npos);
}

// Regression: a collector that accepts the request and never answers must not hold the
// logging thread for ever; the push gives up and counts as failed.
TEST_F(LokiWriterTest, CollectorThatNeverAnswersTimesOut) {
  collector_.setReply(Reply::hang);
  auto writer = createWriter(collector_.url(), kLabels, {.connect = 500ms, .total = 300ms});
  const auto start = std::chrono::steady_clock::now();
  write(*writer);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 30s);  // bounded at all, not a speed figure
  EXPECT_EQ(collector_.requestCount(), 1u);
  EXPECT_EQ(writer->breakerState().failureCount, 1);
  ASSERT_EQ(printed().size(), 1u);
  EXPECT_EQ(printed()[0].rfind("LokiWriter: warning - failed to send log to Loki: Post \"", 0), 0u)
      << printed()[0];
}

TEST_F(LokiWriterTest, NoticesGoToStandardOutputByDefault) {
  collector_.setReply(Reply::serverError);
  // Built without makeWriter, which would send the notices to out_. Only the default options show
  // where they go otherwise.
  auto writer = NewLokiWriter(collector_.url(), kLabels);
  testing::internal::CaptureStdout();
  write(*writer);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "LokiWriter: warning - received non-204 response from Loki: 500 (failure 1/3)\n");
}

TEST_F(LokiWriterTest, ManyThreadsPushAtOnce) {
  auto writer = createWriter(collector_.url());
  constexpr int kThreads = 8, kLines = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line =
            R"({"level":"info","message":")" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
        EXPECT_EQ(writer->Write(line), line.size());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(collector_.requestCount(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(out_.str(), "");

  // The same burst against a failing collector: one warning, then the breaker, no more.
  collector_.setReply(Reply::serverError);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) write(*writer);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(writer->breakerState().circuitOpen);
  EXPECT_GE(writer->breakerState().failureCount, 3);
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "LokiWriter: warning - received non-204 response from Loki: 500 "
                           "(failure 1/3)"}));
}

// A batch from the shipping queue: one push per level, lines in order within it, all with
// the push's time stamp; lines that are not JSON are left out.
TEST_F(LokiWriterTest, BatchPushesOneStreamPerLevel) {
  auto writer = createWriter(collector_.url(), {{"app", "kestosrv"}});
  const std::vector<std::string> lines = {
      R"({"level":"info","message":"a"})", R"({"level":"warn","message":"b"})", "not json",
      R"({"level":"info","message":"c <d>"})", R"({"level":"info"})"};
  ASSERT_TRUE(writer->writeLines(lines).ok());
  ASSERT_EQ(collector_.requestCount(), 2u);
  const std::string ts = R"("1765900000123000000")";
  EXPECT_EQ(collector_.requests()[0].body,
            R"({"streams":[{"stream":{"app":"kestosrv","level":"info"},"values":[[)" + ts +
                R"(,"a"],[)" + ts + R"(,"c \u003cd\u003e"],[)" + ts + R"(,""]]}]})");
  EXPECT_EQ(collector_.requests()[1].body,
            R"({"streams":[{"stream":{"app":"kestosrv","level":"warn"},"values":[[)" + ts +
                R"(,"b"]]}]})");
  EXPECT_EQ(writer->breakerState().failureCount, 0);
}

// Each push of a batch is one success or failure for the breaker, and an open breaker
// stops the rest of the batch.
TEST_F(LokiWriterTest, BatchPushesCountForTheBreakerOneByOne) {
  auto writer = createWriter(collector_.url());
  collector_.setReply(Reply::serverError);
  std::vector<std::string> lines;
  for (const char* level : {"debug", "info", "warn", "error"}) {
    lines.push_back(std::string(R"({"level":")") + level + R"(","message":"m"})");
  }
  ASSERT_TRUE(writer->writeLines(lines).ok());
  EXPECT_EQ(collector_.requestCount(), 3u);
  EXPECT_EQ(writer->breakerState().failureCount, 3);
  EXPECT_TRUE(writer->breakerState().circuitOpen);
  EXPECT_EQ(printed().size(), 1u);
}

}  // namespace
}  // namespace vevuzezu
