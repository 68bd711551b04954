#pragma once
// The human-readable side of the pipeline: each JSON line re-rendered as
// "<time> <TAG> <message>" with ANSI colours, one write per line.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "vevuzezu/log/logger.hpp"

namespace vevuzezu::log {

class ConsoleWriter : public Writer {
 public:
  // `out` must outlive the writer. With `colour` false no escape codes are written.
  ConsoleWriter(std::ostream& out, bool colour);

  // Standard output, coloured unless NO_COLOR is set to a non-empty value.
  static std::shared_ptr<ConsoleWriter> standardOutput();
  // True when the environment asks for colour (NO_COLOR unset or empty).
  static bool colourFromEnvironment();

  Status writeLine(std::string_view line) override;
  void write(std::string_view line) override { (void)writeLine(line); }
  void close() override;

  // The console form of one JSON line; an error when the line is not a JSON object.
  Result<std::string> render(std::string_view line) const;

 private:
  std::ostream& out_;
  bool colour_;
  std::mutex mu_;  // one line at a time on the stream
};

}  // namespace vevuzezu::log
