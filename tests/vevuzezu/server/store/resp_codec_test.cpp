// The RESP codec: replies parsed into typed values, binary-safe command formatting, and
// the limits that keep a hostile or broken peer from making us allocate without bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vevuzezu/server/store/resp_format.hpp"
#include "vevuzezu/server/store/resp_reader.hpp"

namespace vevuzezu::server {
namespace {

using namespace std::string_literals;

struct ParseCase {
  const char* name;
  std::string wire;
  Reply expected;
};

// The s suffix on the binary case keeps the bytes after the embedded zero. Its payload, a, NUL, b,
// 0xff, CR, LF, is the 6 bytes announced and itself ends in CRLF, so the announced length has to
// decide where the value stops.
std::vector<ParseCase> parseCases() {
  return {
      {"nil bulk", "$-1\r\n", Reply::nil()},
      {"nil array", "*-1\r\n", Reply::nil()},
      {"empty bulk is not nil", "$0\r\n\r\n", Reply::bulk("")},
      {"integer", ":-42\r\n", Reply::integer(-42)},
      {"status", "+OK\r\n", Reply::status("OK")},
      {"error keeps the store's text", "-WRONGTYPE Operation against a key\r\n",
       Reply::error("WRONGTYPE Operation against a key")},
      {"binary bulk", "$6\r\na\0b\xff\r\n\r\n"s, Reply::bulk("a\0b\xff\r\n"s)},
      {"empty array", "*0\r\n", Reply::array({})},
      {"nested array with nil and error", "*3\r\n$1\r\nm\r\n*2\r\n:1\r\n$-1\r\n-ERR x\r\n",
       Reply::array({Reply::bulk("m"), Reply::array({Reply::integer(1), Reply::nil()}),
                     Reply::error("ERR x")})},
  };
}

// The kind of an error reply is read once, from the first word of the store's text, as
// the reply is parsed; its text stays whole. Only the exact upper-case word counts.
TEST(RespReader, ErrorRepliesCarryTheirKind) {
  const struct {
    std::string text;
    ReplyError kind;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", ReplyError::moved},
      {"ASK 3999 127.0.0.1:6381", ReplyError::ask},
      {"TRYAGAIN Multiple keys request during rehashing of slot", ReplyError::tryAgain},
      {"CLUSTERDOWN The cluster is down", ReplyError::clusterDown},
      {"OOM command not allowed when used memory > 'maxmemory'.", ReplyError::outOfMemory},
      {"NOSCRIPT No matching script. Please use EVAL.", ReplyError::noScript},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", ReplyError::wrongType},
      {"TRYAGAIN", ReplyError::tryAgain},
      {"ERR unknown command 'NOPE'", ReplyError::other},
      {"NOAUTH Authentication required.", ReplyError::other},
      {"MOVEDX 3999 127.0.0.1:6381", ReplyError::other},
      {"moved 3999 127.0.0.1:6381", ReplyError::other},
      {"ERR OOM inside the text", ReplyError::other},
      {"", ReplyError::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RespReader reader;
    const std::string wire = "-" + c.text + "\r\n";
    ASSERT_TRUE(reader.feed(wire.data(), wire.size()));
    auto r = reader.next();
    ASSERT_TRUE(r) << r.error().what();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->errorKind(), c.kind);
    EXPECT_EQ((*r)->str(), c.text);
    // A command answered so fails with the store's text; only a refusal for memory says
    // the store is full.
    const Error e = errorOfReply(**r);
    EXPECT_EQ(e.what(), c.text);
    EXPECT_EQ(e.code(), c.kind == ReplyError::outOfMemory ? ErrorCode::full : ErrorCode::none);
  }
  for (const Reply& r : {Reply::nil(), Reply::status("OK"), Reply::bulk("MOVED 1 a:1"),
                         Reply::integer(0), Reply::array({Reply::error("ERR x")})}) {
    EXPECT_EQ(r.errorKind(), ReplyError::none) << kindName(r.kind());
  }
}

// Each wire text is parsed twice with a fresh reader: in one piece, then split at every possible
// point, as a socket may deliver it.
TEST(RespReader, ParsesEveryKindWholeAndByteByByte) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    {
      RespReader reader;
      ASSERT_TRUE(reader.feed(c.wire.data(), c.wire.size()));
      auto r = reader.next();
      ASSERT_TRUE(r) << r.error().what();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, c.expected);
      // A success holding no value means that more bytes are needed; here it proves that the reply
      // consumed its whole input.
      auto after = reader.next();
      ASSERT_TRUE(after);
      EXPECT_FALSE(after->has_value());
    }
    {
      RespReader reader;
      std::optional<Reply> got;
      for (std::size_t i = 0; i < c.wire.size(); ++i) {
        // Checked before each feed, so a reply that came out early fails on the following byte.
        // One completed by the last byte leaves the loop and is compared below.
        ASSERT_FALSE(got.has_value()) << "reply complete before its last byte";
        ASSERT_TRUE(reader.feed(&c.wire[i], 1));
        auto r = reader.next();
        ASSERT_TRUE(r) << r.error().what();
        if (r->has_value()) got = std::move(**r);
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(RespReader, SeveralRepliesInOneFeedComeOutInOrder) {
  RespReader reader;
  std::string wire = ":1\r\n$-1\r\n+OK\r\n:2\r\n";
  ASSERT_TRUE(reader.feed(wire.data(), wire.size()));
  std::vector<Reply> got;
  for (;;) {
    auto r = reader.next();
    ASSERT_TRUE(r);
    // The nil reply doesn't end the loop: it is a present Reply of kind nil, unlike the empty
    // optional that means the buffer holds no complete reply.
    if (!r->has_value()) break;
    got.push_back(std::move(**r));
  }
  EXPECT_EQ(got, (std::vector<Reply>{Reply::integer(1), Reply::nil(), Reply::status("OK"),
                                     Reply::integer(2)}));
}

// After a bad type byte the reader can't tell where the next reply starts, so the error is
// permanent: even a well-formed reply is refused, by feed and by next alike.
TEST(RespReader, MalformedInputIsAnErrorAndStaysOne) {
  RespReader reader;
  std::string wire = "?what\r\n";
  ASSERT_TRUE(reader.feed(wire.data(), wire.size()));
  auto r = reader.next();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("protocol error"), std::string::npos) << r.error().what();
  std::string good = ":1\r\n";
  EXPECT_FALSE(reader.feed(good.data(), good.size()));
  EXPECT_FALSE(reader.next());
}

struct LimitCase {
  const char* name;
  std::string wire;
};

// The limits are small so that each case passes just one of them. In the last case every element
// takes 6 + 100 + 2 = 108 bytes and 100 elements are allowed, but together they come to 10800
// bytes, over 4096.
TEST(RespReader, RepliesOverTheLimitsAreRejected) {
  ReplyLimits limits;
  limits.maxReplyBytes = 4096;
  limits.maxArrayElements = 100;
  const std::vector<LimitCase> cases = {
      // Announced as huge: rejected once the buffered part passes the limit, long before
      // the whole value would have been read.
      {"bulk growing past the byte limit", "$100000000\r\n" + std::string(5000, 'x')},
      {"complete bulk over the byte limit", "$5000\r\n" + std::string(5000, 'x') + "\r\n"},
      {"array over the element limit", "*101\r\n"},
      {"array announcing two billion elements", "*2000000000\r\n"},
      {"array whose elements add up past the byte limit",
       "*100\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "$100\r\n" + std::string(100, 'y') + "\r\n";
             return s;
           }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RespReader reader(limits);
    // Feeding oversized input still succeeds; the limit is reported by next().
    ASSERT_TRUE(reader.feed(c.wire.data(), c.wire.size()));
    auto r = reader.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "redis reply exceeds the size limit");
  }
}

// One reply is 7 + 1000 + 2 = 1009 bytes. Four make 4036 and a fifth would pass 4096, so a budget
// that was not reset between replies would fail on the fifth of the 20 rounds.
TEST(RespReader, RepliesWithinTheLimitsPassOneAfterAnother) {
  // The byte budget is per reply: many replies that each fit must all pass.
  ReplyLimits limits;
  limits.maxReplyBytes = 4096;
  RespReader reader(limits);
  std::string one = "$1000\r\n" + std::string(1000, 'z') + "\r\n";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(reader.feed(one.data(), one.size()));
    auto r = reader.next();
    ASSERT_TRUE(r) << r.error().what();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->str().size(), 1000u);
  }
}

// A command is an array of bulk strings, each argument carried as it is: the expected
// bytes are what redis-cli sends for the same arguments.
TEST(FormatCommand, ArgumentsTravelByteForByte) {
  // Lengths count bytes: 3 + 1 + 9 = 13 for the key with a zero, and 9 for the argument that
  // itself looks like protocol text. The empty argument still travels, as a bulk of length 0.
  const std::vector<std::string> args = {"SET", "key\0with zero"s, "\xff\xfe\r\n$3\r\n*"s, ""};
  auto f = formatCommand(args);
  ASSERT_TRUE(f) << f.error().what();
  EXPECT_EQ(*f,
            "*4\r\n"
            "$3\r\nSET\r\n"
            "$13\r\nkey\0with zero\r\n"
            "$9\r\n\xff\xfe\r\n$3\r\n*\r\n"
            "$0\r\n\r\n"s);
}

// No arguments at all is refused here rather than sent as an array of zero elements.
TEST(FormatCommand, EmptyCommandIsAnError) {
  auto f = formatCommand({});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().what(), "empty redis command");
}

}  // namespace
}  // namespace vevuzezu::server
