// The console form of a log line, with and without colour.

#include "vevuzezu/log/console_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "vevuzezu/log/json_line.hpp"

namespace vevuzezu::log {
namespace {

// A fixed timestamp handed to formatLine, so the expected strings depend on neither the machine's
// clock nor its zone.
constexpr const char* kTime = "2026-12-16T17:04:05+01:00";
// The start of each coloured expectation: SGR code 90 (bright black) around the time, then a
// reset.
const std::string kGreyTime = std::string("\x1b[90m") + kTime + "\x1b[0m";

// One log line with its complete output in both forms, final newline included.
struct RenderCase {
  Level level;
  const char* message;
  std::string coloured;
  std::string plain;
};

// The tag's colour and the bold message vary separately: trace has a blue tag but a plain message,
// debug has neither, and info and above have both when there is a message.
TEST(ConsoleWriter, RendersTimeTagAndMessageInLevelColours) {
  const RenderCase cases[] = {
      {Level::trace, "t", kGreyTime + " \x1b[34mTRC\x1b[0m t\n", std::string(kTime) + " TRC t\n"},
      {Level::debug, "d", kGreyTime + " DBG d\n", std::string(kTime) + " DBG d\n"},
      {Level::info, "Listening on localhost:8080",
       kGreyTime + " \x1b[32mINF\x1b[0m \x1b[1mListening on localhost:8080\x1b[0m\n",
       std::string(kTime) + " INF Listening on localhost:8080\n"},
      {Level::warn, "w", kGreyTime + " \x1b[33mWRN\x1b[0m \x1b[1mw\x1b[0m\n",
       std::string(kTime) + " WRN w\n"},
      {Level::error, "e", kGreyTime + " \x1b[31mERR\x1b[0m \x1b[1me\x1b[0m\n",
       std::string(kTime) + " ERR e\n"},
      {Level::fatal, "f", kGreyTime + " \x1b[31mFTL\x1b[0m \x1b[1mf\x1b[0m\n",
       std::string(kTime) + " FTL f\n"},
      {Level::panic, "p", kGreyTime + " \x1b[31mPNC\x1b[0m \x1b[1mp\x1b[0m\n",
       std::string(kTime) + " PNC p\n"},
      // Escaped text comes back as it was logged.
      {Level::info, "a \"quoted\" <tag> & tab\t",
       kGreyTime + " \x1b[32mINF\x1b[0m \x1b[1ma \"quoted\" <tag> & tab\t\x1b[0m\n",
       std::string(kTime) + " INF a \"quoted\" <tag> & tab\t\n"},
      // No message member: nothing to make bold.
      {Level::info, "", kGreyTime + " \x1b[32mINF\x1b[0m \n", std::string(kTime) + " INF \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(levelName(c.level)) + " " + c.message);
    // Both writers get the same JSON line, so the message is escaped here and has to be unescaped
    // by the writer: a quote travels as \" and is expected back as a bare quote.
    const std::string line = formatLine(c.level, kTime, c.message);
    std::ostringstream colourOut, plainOut;
    ConsoleWriter colour(colourOut, true), plain(plainOut, false);
    EXPECT_TRUE(colour.writeLine(line).ok());
    EXPECT_TRUE(plain.writeLine(line).ok());
    EXPECT_EQ(colourOut.str(), c.coloured);
    EXPECT_EQ(plainOut.str(), c.plain);
  }
}

TEST(ConsoleWriter, NoColorDecidesOnlyWhenNonEmpty) {
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("NO_COLOR")) saved = v;
  struct Case {
    const char* value;  // nullptr: unset
    bool colour;
  };
  // The value itself is not interpreted: "0" turns colour off just as "1" does, while an empty
  // string counts as unset.
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("NO_COLOR", c.value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(ConsoleWriter::colourFromEnvironment(), c.colour);
  }
  ::setenv("NO_COLOR", "yes", 1);
  testing::internal::CaptureStdout();
  (void)ConsoleWriter::standardOutput()->writeLine(formatLine(Level::error, kTime, "plain"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kTime) + " ERR plain\n");
  // The environment belongs to the whole process, so later tests would see a leftover value. The
  // checks above are EXPECT, which do not return early, so a failed one still reaches this
  // restore.
  if (saved) {
    ::setenv("NO_COLOR", saved->c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

TEST(ConsoleWriter, LineThatIsNotJsonIsShownAsItCameAndReported) {
  // The array and the string are valid JSON but not objects, and are refused like the plain text.
  // Colour is on, yet no escape codes may be added; the empty line prints nothing and still gives
  // an error.
  for (const char* bad : {"not json\n", "[1,2]\n", "\"text\"\n", ""}) {
    SCOPED_TRACE(bad);
    std::ostringstream out;
    ConsoleWriter writer(out, true);
    const Status st = writer.writeLine(bad);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(out.str(), bad);
  }
}

TEST(ConsoleWriter, FailingStreamIsReported) {
  std::ostringstream out;
  // With badbit set beforehand each insertion fails, so a well-formed line must still yield an
  // error status.
  out.setstate(std::ios::badbit);
  ConsoleWriter writer(out, false);
  EXPECT_FALSE(writer.writeLine(formatLine(Level::info, kTime, "x")).ok());
}

}  // namespace
}  // namespace vevuzezu::log
