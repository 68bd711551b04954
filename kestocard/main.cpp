// kestocard: makes contact cards and invitation payloads into files, QR codes, pictures
// and packets, and reads compressed ones back as JSON. See --help.

#include <iostream>
#include <string>
#include <vector>

#include "kestocard/cli.hpp"
#include "kestocard/commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opt = kestocard::parseArgs(args);
  if (!opt) {
    std::cerr << "kestocard: " << opt.error().what() << '\n';
    return kestocard::kExitUsage;
  }
  return kestocard::run(*opt);
}
