/*
 * Parses each JSON log line back into its members and prints time, level tag and message as one
 * line of text. Rendering uses no shared mutable state and runs before the mutex is taken; the
 * lock covers only the stream, so that lines of concurrent threads stay whole. A line that cannot
 * be rendered is printed raw and also reported as an error.
 */
#include "vevuzezu/log/console_writer.hpp"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

namespace vevuzezu::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGrey = "\x1b[90m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlue = "\x1b[34m";

struct LevelStyle {
  std::string_view tag;
  std::string_view colour;  // empty: none
  bool boldMessage;
};

LevelStyle styleOf(std::string_view level) {
  if (level == "trace") return {"TRC", kBlue, false};
  if (level == "debug") return {"DBG", {}, false};
  if (level == "info") return {"INF", kGreen, true};
  if (level == "warn") return {"WRN", kYellow, true};
  if (level == "error") return {"ERR", kRed, true};
  if (level == "fatal") return {"FTL", kRed, true};
  if (level == "panic") return {"PNC", kRed, true};
  return {"???", {}, false};
}

std::string memberText(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A member that is not a string is shown as compact JSON, the number 42 as "42". The replace
  // handler keeps dump() from throwing on invalid UTF-8, as a writer must not throw.
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendStyled(std::string& out, std::string_view text, std::string_view code, bool colour) {
  // Empty text gets no codes either, so a missing member leaves no stray escape sequences.
  if (!colour || code.empty() || text.empty()) {
    out.append(text);
    return;
  }
  out.append(code);
  out.append(text);
  out.append(kReset);
}

}  // namespace

ConsoleWriter::ConsoleWriter(std::ostream& out, bool colour) : out_(out), colour_(colour) {}

bool ConsoleWriter::colourFromEnvironment() {
  const char* noColour = std::getenv("NO_COLOR");
  return noColour == nullptr || *noColour == '\0';
}

std::shared_ptr<ConsoleWriter> ConsoleWriter::standardOutput() {
  return std::make_shared<ConsoleWriter>(std::cout, colourFromEnvironment());
}

Result<std::string> ConsoleWriter::render(std::string_view line) const {
  // With exceptions off, a parse failure yields a discarded value, which is not an object; broken
  // JSON and valid JSON of another kind thus share one error.
  const auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Error("console writer: log line is not a JSON object");
  const LevelStyle style = styleOf(memberText(doc, "level"));
  const std::string message = memberText(doc, "message");
  std::string out;
  // The escape codes add at most 26 bytes: 5 + 4 for the time, 5 + 4 for the tag and 4 + 4 for the
  // message.
  out.reserve(line.size() + 32);
  appendStyled(out, memberText(doc, "time"), kDarkGrey, colour_);
  out.push_back(' ');
  appendStyled(out, style.tag, style.colour, colour_);
  out.push_back(' ');
  appendStyled(out, message, style.boldMessage ? kBold : std::string_view{}, colour_);
  out.push_back('\n');
  return out;
}

Status ConsoleWriter::writeLine(std::string_view line) {
  Result<std::string> rendered = render(line);
  std::lock_guard lock(mu_);
  if (!rendered) {
    // Shown as it came rather than lost; the caller hears about it all the same.
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    return rendered.error();
  }
  out_.write(rendered->data(), static_cast<std::streamsize>(rendered->size()));
  out_.flush();
  if (!out_) {
    // A stream in a failed state ignores later writes, so the state is cleared to give the next
    // line its chance.
    out_.clear();
    return Error("console writer: write to the output stream failed");
  }
  return {};
}

void ConsoleWriter::close() {
  std::lock_guard lock(mu_);
  out_.flush();
}

}  // namespace vevuzezu::log
