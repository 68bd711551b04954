// The JSON line every writer receives: member order, escaping, and the local RFC 3339 time.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vevuzezu/log/json_line.hpp"
#include "vevuzezu/log/json_text.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/log/time_format.hpp"

namespace vevuzezu::log {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Sets TZ for the lifetime of the object and restores the previous setting.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv can overwrite it. tzset makes the C library read the new
  // TZ, since localtime_r need not do so itself.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ means the system's default zone and an empty one means UTC, so a variable that was
  // absent is removed again, not set to an empty string.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// `expected` is the whole line, byte for byte, with its newline.
struct LineCase {
  const char* name;
  Level level;
  std::string message;
  std::string expected;
};

TEST(LogLine, MembersInOrderMessageOmittedWhenEmpty) {
  const std::string t = "2026-12-16T17:04:05+01:00";
  const LineCase cases[] = {
      {"info", Level::info, "Using Storage : redis://localhost:6379",
       R"({"level":"info","time":"2026-12-16T17:04:05+01:00","message":"Using Storage : redis://localhost:6379"})"
       "\n"},
      {"empty message", Level::warn, "",
       R"({"level":"warn","time":"2026-12-16T17:04:05+01:00"})"
       "\n"},
      {"trace", Level::trace, "x",
       R"({"level":"trace","time":"2026-12-16T17:04:05+01:00","message":"x"})"
       "\n"},
      {"panic", Level::panic, "x",
       R"({"level":"panic","time":"2026-12-16T17:04:05+01:00","message":"x"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = formatLine(c.level, t, c.message);
    EXPECT_EQ(line, c.expected);
    // ordered_json keeps the members as they stand in the text. Plain nlohmann::json sorts its
    // keys, which would put "message" before "time" and hide the real order.
    const auto doc = nlohmann::ordered_json::parse(line);
    auto it = doc.begin();
    EXPECT_EQ(it.key(), "level");
    EXPECT_EQ((++it).key(), "time");
    if (!c.message.empty()) {
      EXPECT_EQ((++it).key(), "message");
    }
    // Nothing may follow the last expected member; with an empty message that is "time".
    EXPECT_EQ(++it, doc.end());
  }
}

TEST(LogLine, EscapesStandardJsonAndKeepsEveryLineParsable) {
  struct Case {
    const char* name;
    std::string text;
    std::string standard;  // quoted, as in a log line
    std::string html;      // quoted, as in a push body
  };
  // Each invalid byte gets its own U+FFFD: the two-byte overlong form and the three-byte surrogate
  // together give five. Some literals are split before a "b" because it is a hex digit and would
  // otherwise be read as part of the preceding \x escape. The case with a NUL passes its length,
  // or the string would end there.
  const Case cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")"},
      {"html characters", "<a href='x'>&</a>", R"("<a href='x'>&</a>")",
       R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"utf-8 passes through", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"invalid bytes become U+FFFD",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")", R"("a\ufffdb\ufffd")"},
      {"overlong and surrogate forms rejected", "\xc0\xaf\xed\xa0\x80",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"DEL is not a control", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\xe2\x80\xa8"
       "b\xe2\x80\xa9\"",
       R"("a\u2028b\u2029")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string standard, html;
    appendJsonString(standard, c.text);
    appendJsonString(html, c.text, JsonEscape::html);
    EXPECT_EQ(standard, c.standard);
    EXPECT_EQ(html, c.html);
    // Whatever the message holds, the line stays one parsable JSON object on one line.
    const std::string line = formatLine(Level::info, "t", c.text);
    // The first newline found must be the last character, so a newline in the message cannot break
    // the line in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // With exceptions off, bad input gives a discarded value, which is not an object, so the check
    // below fails and the loop goes on. The parser also rejects invalid UTF-8, so stray bytes must
    // already have been replaced.
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(doc.is_object());
  }
}

TEST(LogLine, TimeIsLocalRfc3339WithZone) {
  // 2026-07-01T10:20:30Z and 2026-01-15T23:59:59Z.
  const system_clock::time_point summer{seconds{1782901230}};
  const system_clock::time_point winter{seconds{1768521599}};
  struct Case {
    const char* tz;
    system_clock::time_point when;
    const char* expected;
  };
  // POSIX TZ offsets count westwards, the reverse of RFC 3339: "CET-1" is +01:00 and "<-0330>3:30"
  // is -03:30. The M rules switch to summer time in March and back in October, so July gives
  // +02:00. The CET winter case also crosses midnight, from 23:59:59Z on the 15th to 00:59:59 on
  // the 16th.
  const Case cases[] = {
      {"UTC0", summer, "2026-07-01T10:20:30Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "2026-07-01T12:20:30+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "2026-01-16T00:59:59+01:00"},
      {"<-0330>3:30", winter, "2026-01-15T20:29:59-03:30"},
      {"<+0545>-5:45", summer, "2026-07-01T16:05:30+05:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Scoped to the loop body, so TZ is put back before the next case sets its own.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(formatRfc3339Local(c.when), c.expected);
    // Fractions of a second are cut, never rounded up.
    EXPECT_EQ(formatRfc3339Local(c.when + std::chrono::milliseconds(999)), c.expected);
  }
}

TEST(LogLine, LoggerStampsEachLineWithItsClock) {
  ScopedTimeZone zone("UTC0");
  struct Capture : Writer {
    std::vector<std::string> lines;
    // Copies the text, as a string_view does not own the characters it points to.
    void write(std::string_view line) override { lines.emplace_back(line); }
  };
  auto capture = std::make_shared<Capture>();
  system_clock::time_point now{seconds{1782901230}};
  // The threshold is shared by all loggers in the process. It is lowered so that the debug line
  // gets through, and restored before the ASSERT below, which could leave the test early.
  const Level saved = threshold();
  setThreshold(Level::trace);
  // The clock captures `now` by reference, so moving it on five seconds changes the second stamp
  // from 10:20:30 to 10:20:35.
  Logger logger({capture}, [&] { return now; });
  logger.info("first");
  now += seconds(5);
  logger.debug("");
  setThreshold(saved);
  ASSERT_EQ(capture->lines.size(), 2u);
  EXPECT_EQ(capture->lines[0],
            "{\"level\":\"info\",\"time\":\"2026-07-01T10:20:30Z\",\"message\":\"first\"}\n");
  EXPECT_EQ(capture->lines[1], "{\"level\":\"debug\",\"time\":\"2026-07-01T10:20:35Z\"}\n");
}

}  // namespace
}  // namespace vevuzezu::log
