#include "kestocard/commands.hpp"

#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "kestocard/packets.hpp"
#include "vevuzezu/buffer/file_io.hpp"
#include "vevuzezu/buffer/gzip.hpp"
#include "vevuzezu/contactcard/contact_card.hpp"
#include "vevuzezu/invitationinitpayload/invitation_init_payload.hpp"
#include "vevuzezu/messages.pb.h"

namespace kestocard {
namespace {

namespace pb = google::protobuf;
using vevuzezu::Error;
using vevuzezu::Result;
using vevuzezu::Status;

// A card or payload in any of its forms stays far below these; anything larger is not
// one, and is refused before it is held in memory (or inflated).
constexpr size_t kMaxInput = 1 << 20;
// Limits the inflated size separately from the input size, because a small gzip file can expand to
// far more than its own length.
constexpr size_t kMaxDecompressed = 1 << 20;
constexpr mode_t kPacketFileMode = 0600;  // packets carry the card's key material

// Errors go to standard error, so standard output carries nothing but the JSON. Returning the
// status lets callers report and leave in one statement.
int fail(const Error& e) {
  std::cerr << "kestocard: " << e.what() << '\n';
  return kExitFailure;
}

// Works through the Message base class, so cards and payloads share it; the concrete type of msg
// decides which JSON names are accepted.
Status parseJson(const std::string& path, pb::Message& msg) {
  auto text = vevuzezu::readFile(path, kMaxInput);
  if (!text) return std::move(text).error();
  pb::util::JsonParseOptions options;  // unknown names are errors: catches typos
  auto st = pb::util::JsonStringToMessage(*text, &msg, options);
  if (!st.ok()) {
    return Error("invalid " + msg.GetTypeName() + " JSON in " +
                 (path == "-" ? std::string("standard input") : path) + ": " +
                 std::string(st.message()));
  }
  return {};
}

// Packet files take precedence over opt.input and are passed on in command-line order. kMaxInput
// applies to each file, not to their sum.
Result<std::string> readCompressed(const Options& opt) {
  if (opt.packets.empty()) return vevuzezu::readFile(opt.input, kMaxInput);
  std::vector<std::string> packets;
  for (const std::string& path : opt.packets) {
    auto p = vevuzezu::readFile(path, kMaxInput);
    if (!p) return std::move(p).error();
    packets.push_back(std::move(*p));
  }
  auto joined = joinPackets(packets);
  if (!joined) return Error::wrap("cannot join packets", std::move(joined).error());
  return joined;
}

int decode(const Options& opt) {
  auto compressed = readCompressed(opt);
  if (!compressed) return fail(compressed.error());
  auto wire = vevuzezu::gzipDecompress(*compressed, kMaxDecompressed);
  if (!wire) return fail(Error::wrap("not a compressed card or payload", wire.error()));

  vevuzezu::ContactCard card;
  vevuzezu::InvitationInitPayload payload;
  pb::Message& msg = opt.kind == Kind::card ? static_cast<pb::Message&>(card) : payload;
  if (!msg.ParseFromString(*wire)) {
    return fail(Error("the decompressed bytes are not a valid " + msg.GetTypeName()));
  }
  pb::util::JsonPrintOptions options;
  options.add_whitespace = true;
  std::string json;
  auto st = pb::util::MessageToJsonString(msg, &json, options);
  if (!st.ok()) return fail(Error("cannot print as JSON: " + std::string(st.message())));
  std::cout << json;
  return std::cout.flush() ? 0 : fail(Error("cannot write to standard output"));
}

int writeCard(const Options& opt) {
  vevuzezu::ContactCard card;
  if (auto st = parseJson(opt.input, card); !st) return fail(st.error());
  vevuzezu::AddUrls(card, opt.urls);

  Status st;
  switch (opt.command) {
    case Command::compress:
      st = vevuzezu::writeCompressed(card, opt.output);
      break;
    case Command::qr:
      st = vevuzezu::WriteQr(card, opt.output);
      break;
    case Command::picture:
      st = vevuzezu::WritePng(card, opt.output);
      break;
    case Command::split: {
      auto packets = vevuzezu::Split(card, static_cast<uint8_t>(opt.parts));
      if (!packets) return fail(packets.error());
      // All packets or none: a failure part-way removes the ones already written.
      std::vector<std::string> written;
      for (size_t k = 0; k < packets->size() && st; ++k) {
        const std::string name = opt.output + "." + std::to_string(k);
        st = vevuzezu::writeFile(name, (*packets)[k], kPacketFileMode);
        if (st) written.push_back(name);
      }
      if (!st) {
        for (const std::string& name : written) ::unlink(name.c_str());
      }
      break;
    }
    default:
      break;
  }
  return st ? 0 : fail(st.error());
}

int writePayload(const Options& opt) {
  vevuzezu::InvitationInitPayload payload;
  if (auto st = parseJson(opt.input, payload); !st) return fail(st.error());
  Status st = opt.command == Command::qr ? vevuzezu::WriteQr(payload, opt.output)
                                         : vevuzezu::writeCompressed(payload, opt.output);
  return st ? 0 : fail(st.error());
}

}  // namespace

int run(const Options& opt) {
  switch (opt.command) {
    case Command::help:
      std::cout << kUsage;
      return 0;
    case Command::decode:
      return decode(opt);
    default:
      return opt.kind == Kind::card ? writeCard(opt) : writePayload(opt);
  }
}

}  // namespace kestocard
