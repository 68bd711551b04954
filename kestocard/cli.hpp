#pragma once
// The command line of kestocard, parsed into one plain record.

#include <string>
#include <vector>

#include "vevuzezu/result.hpp"

namespace kestocard {

enum class Command { help, compress, qr, picture, split, decode };
enum class Kind { card, payload };

struct Options {
  Command command = Command::help;
  Kind kind = Kind::card;
  std::string input = "-";           // "-" is standard input
  std::string output;                // file, or file-name prefix for split
  std::vector<std::string> urls;     // pull servers added to a card before writing
  int parts = 0;                     // split: 1 to 255
  std::vector<std::string> packets;  // decode: packet files to join instead of input
};

extern const char* const kUsage;

// Parses argv (without the program name); errors name the offending argument.
vevuzezu::Result<Options> parseArgs(const std::vector<std::string>& args);

}  // namespace kestocard
