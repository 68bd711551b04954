#include "kestocard/cli.hpp"

#include <charconv>
#include <map>

namespace kestocard {

// A const pointer at namespace scope is private to its source file by default. The extern
// declaration in cli.hpp, included above, is what lets other files link to it.
const char* const kUsage =
    R"(kestocard: make and check contact cards and invitation payloads

Usage:
  kestocard compress [-t TYPE] [-i JSON] [--url URL]... -o FILE
      Write the compressed form (gzip of the wire form) to FILE.
  kestocard qr [-t TYPE] [-i JSON] [--url URL]... -o FILE.png
      Write the compressed form as a 512x512 QR code picture.
  kestocard picture [-i JSON] [--url URL]... -o FILE.png
      Write a card's wire form as an RGB picture, three bytes a pixel (cards only).
      The picture's side is printed on standard error.
  kestocard split -n PARTS [-i JSON] [--url URL]... -o PREFIX
      Cut a card's compressed form into PARTS (1-255) numbered packets, written to
      PREFIX.0, PREFIX.1, ... (cards only).
  kestocard decode [-t TYPE] [-i FILE]
  kestocard decode [-t TYPE] --packets FILE...
      Read a compressed file, or join split packets, and print the message as JSON.

Options:
  -t, --type TYPE   card (ContactCard, the default) or payload (InvitationInitPayload)
  -i, --input FILE  input file; "-" or none reads standard input
  -o, --output F    output file (or prefix for split)
  -n, --parts N     number of packets for split
  --url URL         add URL to the card's pull servers before writing (repeatable)
  -h, --help        show this text

Input for compress, qr, picture and split is the message in protobuf's JSON mapping,
for instance {"name": "Ada", "pullServers": [{"url": "https://relay.example"}]}.
Files holding a card are created with permission 0600: a card carries key material.
Exit status: 0 on success, 1 when the operation fails, 2 for a usage error.
)";

namespace {

using vevuzezu::Error;

// from_chars stops at the first character that does not fit, so the end check is what rejects
// "12x", which would otherwise pass as 12. A number too large for int sets ec. The upper bound of
// 255 lets writeCard narrow the value to uint8_t without loss.
vevuzezu::Result<int> parseParts(const std::string& text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 255) {
    return Error("invalid number of parts \"" + text + "\": expected 1 to 255");
  }
  return n;
}

}  // namespace

vevuzezu::Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options opt;
  if (args.empty()) return Error("missing command (try --help)");

  static const std::map<std::string, Command> kCommands = {
      {"compress", Command::compress}, {"qr", Command::qr},         {"picture", Command::picture},
      {"split", Command::split},       {"decode", Command::decode}, {"help", Command::help},
      {"-h", Command::help},           {"--help", Command::help},
  };
  auto cmd = kCommands.find(args[0]);
  if (cmd == kCommands.end()) return Error("unknown command \"" + args[0] + "\" (try --help)");
  opt.command = cmd->second;

  bool inputSet = false;
  bool packetsMode = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (packetsMode) {
      opt.packets.push_back(a);
      continue;
    }
    if (a == "-h" || a == "--help") {
      opt.command = Command::help;
      return opt;
    }
    if (a == "--packets") {
      packetsMode = true;
      continue;
    }
    auto value = [&]() -> vevuzezu::Result<std::string> {
      if (i + 1 >= args.size()) return Error("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "-t" || a == "--type" || a == "-i" || a == "--input" || a == "-o" || a == "--output" ||
        a == "-n" || a == "--parts" || a == "--url") {
      auto v = value();
      if (!v) return std::move(v).error();
      if (a == "-t" || a == "--type") {
        if (*v == "card") {
          opt.kind = Kind::card;
        } else if (*v == "payload") {
          opt.kind = Kind::payload;
        } else {
          return Error("unknown type \"" + *v + "\": expected card or payload");
        }
      } else if (a == "-i" || a == "--input") {
        opt.input = *v;
        inputSet = true;
      } else if (a == "-o" || a == "--output") {
        opt.output = *v;
      } else if (a == "-n" || a == "--parts") {
        auto n = parseParts(*v);
        if (!n) return std::move(n).error();
        opt.parts = *n;
      } else {
        opt.urls.push_back(*v);
      }
      continue;
    }
    return Error("unexpected argument \"" + a + "\" (try --help)");
  }

  switch (opt.command) {
    case Command::help:
      break;
    case Command::compress:
    case Command::qr:
    case Command::picture:
    case Command::split:
      if (opt.output.empty()) return Error("missing -o/--output");
      if (packetsMode) return Error("--packets only goes with decode");
      if (opt.command == Command::split && opt.parts == 0) return Error("missing -n/--parts");
      if ((opt.command == Command::picture || opt.command == Command::split) &&
          opt.kind != Kind::card) {
        return Error(std::string(opt.command == Command::picture ? "picture" : "split") +
                     " works on cards only");
      }
      if (!opt.urls.empty() && opt.kind != Kind::card) {
        return Error("--url works on cards only");
      }
      break;
    case Command::decode:
      if (!opt.output.empty() || !opt.urls.empty() || opt.parts != 0) {
        return Error("decode takes only -t, -i and --packets");
      }
      if (packetsMode && opt.packets.empty()) return Error("--packets needs at least one file");
      if (packetsMode && inputSet) return Error("give either -i or --packets, not both");
      break;
  }
  return opt;
}

}  // namespace kestocard
