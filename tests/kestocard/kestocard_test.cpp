// End to end: the kestocard binary as a person runs it, from JSON to files and back.

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vevuzezu/contactcard/card_test_util.hpp"
#include "vevuzezu/messages.pb.h"

namespace {

using cardtest::readAll;
using cardtest::TempDir;

// The result of one run of the tool: its exit status and everything it wrote to standard output
// and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// googletest builds a new fixture object for each test, so every test works in its own temporary
// folder and cannot see files left by another.
class KestocardTest : public ::testing::Test {
 protected:
  // Runs the tool with `args` (already shell-quoted where needed), stdin from `input`.
  Outcome tool(const std::string& args, const std::string& input = "") {
    // These three names are the same on each call, so a later run overwrites the captures of an
    // earlier one. The Outcome therefore holds their contents, not their paths.
    const std::string in = dir_.file("stdin"), out = dir_.file("stdout"), err = dir_.file("stderr");
    cardtest::writeAll(in, input);
    Outcome o;
    // The shell splits `args` into words, which is why callers put single quotes around paths.
    // Standard input is redirected even when `input` is empty, so the tool reads end of file
    // instead of waiting on a terminal.
    o.status = cardtest::run(std::string("'") + KESTOCARD_BINARY + "' " + args + " < '" + in +
                             "' > '" + out + "' 2> '" + err + "'");
    o.out = readAll(out);
    o.err = readAll(err);
    return o;
  }
  std::string file(const std::string& name) { return dir_.file(name); }

  TempDir dir_;
};

// Holds only the first pull server. The tests add the second with --url, which shows that the
// option extends the list from the JSON instead of replacing it.
constexpr const char* kCardJson =
    R"({"name": "Ada", "contactPublicKey": "a2V5", "symetricKey": "c2Vj", "version": 2,
        "pullServers": [{"url": "https://one.example"}]})";

vevuzezu::ContactCard expectedCard() {
  vevuzezu::ContactCard card;
  card.set_name("Ada");
  card.set_contact_public_key("a2V5");
  card.set_symetric_key("c2Vj");
  card.set_version(2);
  card.add_pull_servers()->set_url("https://one.example");
  card.add_pull_servers()->set_url("https://two.example");
  return card;
}

// The wire form of expectedCard(), written out by hand: name, contact_public_key,
// symetric_key, the two pull servers (url only), version.
const std::string kCardWire =
    "\x0a\x03"
    "Ada"
    "\x12\x04"
    "a2V5"
    "\x2a\x04"
    "c2Vj"
    "\x32\x15\x22\x13"
    "https://one.example"
    "\x32\x15\x22\x13"
    "https://two.example"
    "\x38\x02";

// A parse failure is recorded without ending the test, and the message is returned in whatever
// state the parser left it. M appears only in the return type, so callers must name it.
template <typename M>
M fromJson(const std::string& json) {
  M msg;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &msg).ok()) << json;
  return msg;
}

TEST_F(KestocardTest, HelpAndUsageErrors) {
  const Outcome help = tool("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos);
  EXPECT_NE(help.out.find("kestocard decode"), std::string::npos);

  // Each row is a command line that must be refused, with a part of the expected message. The two
  // split rows sit just outside the accepted range: 0 is too few parts and 256 is more than one
  // octet can count.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"", "missing command"},
      {"bogus", "unknown command \"bogus\""},
      {"compress", "missing -o/--output"},
      {"split -o x", "missing -n/--parts"},
      {"split -n 0 -o x", "invalid number of parts \"0\""},
      {"split -n 256 -o x", "invalid number of parts \"256\""},
      {"picture -t payload -o x", "picture works on cards only"},
      {"compress -t nope -o x", "unknown type \"nope\""},
      {"compress -o", "option -o needs a value"},
      {"decode -o x", "decode takes only"},
      {"compress -o x extra", "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    const Outcome o = tool(c.args);
    // Status 2 marks a wrong command line; the tests below expect 1 when the command line is good
    // but the work fails.
    EXPECT_EQ(o.status, 2) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << ": " << o.err;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the program's name.
    EXPECT_EQ(o.err.rfind("kestocard: ", 0), 0u) << o.err;
  }
}

TEST_F(KestocardTest, CompressThenDecodeGivesTheCardBack) {
  const std::string gz = file("card.gz");
  const Outcome made = tool("compress --url https://two.example -o '" + gz + "'", kCardJson);
  ASSERT_EQ(made.status, 0) << made.err;
  // The mask keeps the group and other bits: mode 0600 leaves 0 and passes, while 0644 leaves 044
  // and fails.
  EXPECT_EQ(cardtest::permissions(gz) & 077, 0u);  // the card holds key material
  EXPECT_EQ(cardtest::gunzipWithTool(gz, dir_), kCardWire);

  const Outcome back = tool("decode -i '" + gz + "'");
  ASSERT_EQ(back.status, 0) << back.err;
  // Compared as parsed messages, so spacing and field order in the printed JSON do not matter.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      fromJson<vevuzezu::ContactCard>(back.out), expectedCard()))
      << back.out;

  // Reading the JSON from a file works the same as standard input.
  cardtest::writeAll(file("card.json"), kCardJson);
  const std::string gz2 = file("card2.gz");
  ASSERT_EQ(
      tool("compress -i '" + file("card.json") + "' --url https://two.example -o '" + gz2 + "'")
          .status,
      0);
  // Equal octets require that the compressed file depends on the card alone, not on the input
  // route or the output name.
  EXPECT_EQ(readAll(gz2), readAll(gz));
}

TEST_F(KestocardTest, QrPictureAndSplitPackets) {
  const std::string gz = file("card.gz"), qr = file("card.png"), pic = file("pic.png");
  ASSERT_EQ(tool("compress --url https://two.example -o '" + gz + "'", kCardJson).status, 0);

  const Outcome q = tool("qr --url https://two.example -o '" + qr + "'", kCardJson);
  ASSERT_EQ(q.status, 0) << q.err;
  // The code must carry exactly the octets that compress writes, compression included.
  EXPECT_EQ(cardtest::decodeQr(qr, dir_), readAll(gz));

  const Outcome p = tool("picture --url https://two.example -o '" + pic + "'", kCardJson);
  ASSERT_EQ(p.status, 0) << p.err;
  // 65 bytes of card: a side of 5 pixels (floor(sqrt(65 / 3)) + 1), three bytes each.
  ASSERT_EQ(kCardWire.size(), 65u);
  // The side goes to standard error: 65 / 3 is about 21.7, its root about 4.65, so 4 + 1 = 5. The
  // picture then has 5 * 5 * 3 = 75 bytes, 10 more than the card fills.
  EXPECT_EQ(p.err, "5\n");
  auto png = cardtest::readPng(pic);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 5u);
  EXPECT_EQ(png->height, 5u);
  ASSERT_EQ(png->channels(), 3u);
  // The picture holds the uncompressed card from its first pixel on. Only those 65 bytes are
  // compared; the filling after them is left unchecked.
  EXPECT_EQ(std::string(png->pixels.begin(), png->pixels.begin() + kCardWire.size()), kCardWire);

  const std::string prefix = file("part");
  const Outcome s = tool("split -n 3 --url https://two.example -o '" + prefix + "'", kCardJson);
  ASSERT_EQ(s.status, 0) << s.err;
  // A packet starts with its own number, counted from 0, and then the number of packets. The
  // length 2 must be given, because a string built from the bare literal would end at the leading
  // zero octet.
  EXPECT_EQ(readAll(prefix + ".0").substr(0, 2), std::string("\x00\x03", 2));
  // Packets can be given in any order.
  const Outcome joined =
      tool("decode --packets '" + prefix + ".2' '" + prefix + ".0' '" + prefix + ".1'");
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      fromJson<vevuzezu::ContactCard>(joined.out), expectedCard()));

  // The command line is well formed here, so the failure is in the data and the status is 1.
  // Packet 0 alone is enough to tell that one of the three is absent.
  const Outcome missing = tool("decode --packets '" + prefix + ".0' '" + prefix + ".1'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot join packets: packet 0 announces 3 packets, 2 given"),
            std::string::npos)
      << missing.err;
}

// Without -t the tool takes its input for a card, so each command here has to name the payload
// type, decode included.
TEST_F(KestocardTest, PayloadRoundTrip) {
  const std::string json =
      R"({"uuid": "u-1", "name": "Grace", "publicKey": "cGs=", "invitationMessage": "hi"})";
  const std::string gz = file("p.gz"), qr = file("p.png");
  ASSERT_EQ(tool("compress -t payload -o '" + gz + "'", json).status, 0);
  ASSERT_EQ(tool("qr -t payload -o '" + qr + "'", json).status, 0);
  EXPECT_EQ(cardtest::decodeQr(qr, dir_), readAll(gz));

  const Outcome back = tool("decode -t payload -i '" + gz + "'");
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      fromJson<vevuzezu::InvitationInitPayload>(back.out),
      fromJson<vevuzezu::InvitationInitPayload>(json)));
}

TEST_F(KestocardTest, BadInputFailsWithoutOutput) {
  const std::string out = file("out");
  std::string longText(5000, '\0');
  uint32_t x = 7;
  // Fills the text with letters that look random but are the same on every run, because a repeated
  // letter would compress to almost nothing and fit into a QR code. The low bits of such a
  // generator repeat quickly, so the upper ones choose the letter: the first x is 3429651764, x >>
  // 16 is 52332, and 52332 % 26 = 20 gives 'u'.
  for (char& c : longText) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  const struct {
    const char* name;
    std::string args;
    std::string input;
    const char* message;
  } cases[] = {
      {"not JSON", "compress -o '" + out + "'",
       "{name:", "invalid vevuzezu.ContactCard JSON in standard input"},
      {"unknown field", "compress -o '" + out + "'", R"({"nmae": "typo"})",
       "invalid vevuzezu.ContactCard JSON"},
      {"too long for a QR code", "qr -o '" + out + "'",
       R"({"invitationMessage": ")" + longText + "\"}", "too long"},
      {"missing input file", "compress -i '" + file("nope.json") + "' -o '" + out + "'", "",
       "no such file or directory"},
      {"decode of something else", "decode", "plain text", "not a compressed card or payload"},
  };
  // The cases share one output path, so a file left behind by one would also fail those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = tool(c.args, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_FALSE(cardtest::exists(out));
  }
}

TEST_F(KestocardTest, SplitWritesAllPacketsOrNone) {
  // Packet 1 cannot be written (a folder holds its name): packet 0 must not stay behind.
  const std::string prefix = file("part");
  // A folder cannot be opened as a file for writing, whatever the permissions of the user running
  // the test, so the failure is certain.
  std::filesystem::create_directory(prefix + ".1");
  const Outcome o = tool("split -n 3 -o '" + prefix + "'", kCardJson);
  EXPECT_EQ(o.status, 1);
  // The message has to name the packet that could not be written, not just the prefix.
  EXPECT_NE(o.err.find(prefix + ".1"), std::string::npos) << o.err;
  EXPECT_FALSE(cardtest::exists(prefix + ".0"));
  EXPECT_FALSE(cardtest::exists(prefix + ".2"));
}

}  // namespace
