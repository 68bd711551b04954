// The small pure pieces of the endpoints: the identity document, the script-string
// escaping of the test page, the path table, the same-origin check and the request body
// as the parser fills it.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestosrv/handlers/home.hpp"
#include "kestosrv/handlers/id.hpp"
#include "kestosrv/http/path_router.hpp"
#include "kestosrv/http/websocket_upgrade.hpp"

namespace kestosrv {
namespace {

// A POST head announcing `announced` octets (chunked when nothing is announced), then
// `pieces` of the body fed one after the other.
struct BodyFeed {
  std::optional<std::size_t> announced;
  std::vector<std::size_t> pieces;
};

// The parser's body after the feed, and whether the parser took every octet.
std::pair<std::string, bool> feedBody(const BodyFeed& feed,
                                      boost::beast::http::request_parser<http::RequestBody>& p) {
  namespace bhttp = boost::beast::http;
  p.body_limit(boost::none);
  std::string head = "POST /msg HTTP/1.1\r\nHost: x\r\n";
  head += feed.announced ? "Content-Length: " + std::to_string(*feed.announced) + "\r\n\r\n"
                         : std::string("Transfer-Encoding: chunked\r\n\r\n");
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(head), ec);
  if (ec) return {ec.message(), false};
  // What the parser has not taken yet waits for the next piece, as in a read buffer.
  std::string sent, pending;
  const auto feedPending = [&] {
    for (;;) {
      const std::size_t used = p.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) return;
      } else if (ec || pending.empty()) {
        return;
      }
    }
  };
  char next = 'a';
  for (const std::size_t n : feed.pieces) {
    std::string piece(n, next);
    next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    sent += piece;
    if (!feed.announced) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      piece = size + piece + "\r\n";
    }
    pending += piece;
    feedPending();
    if (ec) return {ec.message(), false};
  }
  if (!feed.announced) {
    pending += "0\r\n\r\n";
    feedPending();
  }
  return {sent, !ec};
}

// What an announced length reserves before its octets come: a client announcing
// megabytes and refused after its first kilobyte costs the server that kilobyte, not the
// megabytes (whose mapping and unmapping stalled every serving thread).
TEST(RequestBody, ReservesWhatArrivesNotWhatIsAnnounced) {
  constexpr std::size_t kAhead = http::RequestBody::kReserveAhead;
  const struct {
    const char* what;
    BodyFeed feed;
    std::size_t capacityAtMost;
    bool exactly = false;
  } cases[] = {
      {"5 MB announced, 1 KB came", {5u << 20, {1024}}, kAhead},
      {"5 MB announced, nothing came", {5u << 20, {}}, kAhead},
      {"5 MB announced, 200 KB came", {5u << 20, {kAhead, kAhead, kAhead, 8 << 10}}, 4 * kAhead},
      {"small body announced and sent", {300, {300}}, 300},
      // Past a megabyte sent, the whole announced length at once.
      {"5 MB announced, 1 MB came",
       {5u << 20, std::vector<std::size_t>(17, kAhead)},
       5u << 20,
       true},
  };
  for (const auto& c : cases) {
    boost::beast::http::request_parser<http::RequestBody> p;
    const auto [sent, taken] = feedBody(c.feed, p);
    ASSERT_TRUE(taken) << c.what << ": " << sent;
    EXPECT_EQ(p.get().body(), sent) << c.what;
    if (c.exactly) {
      EXPECT_EQ(p.get().body().capacity(), c.capacityAtMost) << c.what;
    } else {
      EXPECT_LE(p.get().body().capacity(), c.capacityAtMost) << c.what;
    }
  }
}

// A body that arrives whole holds exactly its octets, in pieces of any size, announced
// or chunked: growing as it arrives loses, reorders or pads nothing.
TEST(RequestBody, ArrivesWholeInPiecesOfAnySize) {
  const struct {
    const char* what;
    BodyFeed feed;
    bool exactCapacity;  // an announced length caps the last growth at that length
  } cases[] = {
      {"announced, one piece", {100000, {100000}}, true},
      {"announced, uneven pieces", {300001, {1, 65535, 70000, 164465}}, true},
      {"announced, one octet more than the first room",
       {http::RequestBody::kReserveAhead + 1, {http::RequestBody::kReserveAhead, 1}},
       true},
      {"chunked, uneven pieces", {std::nullopt, {10, 70000, 3, 200000}}, false},
  };
  for (const auto& c : cases) {
    boost::beast::http::request_parser<http::RequestBody> p;
    const auto [sent, taken] = feedBody(c.feed, p);
    ASSERT_TRUE(taken) << c.what << ": " << sent;
    EXPECT_TRUE(p.is_done()) << c.what;
    EXPECT_EQ(p.get().body(), sent) << c.what;
    if (c.exactCapacity) {
      EXPECT_EQ(p.get().body().capacity(), sent.size()) << c.what;
    }
  }
}

// Checks pure functions of the endpoints through tables of inputs and exact outputs, without
// opening a socket. The first tests cover text production, where bytes from the configuration or a
// URL must be escaped for JSON or for a script. The later ones cover request decisions:
// requestPath reduces a target to a path, PathRouter finds the handler for a path, and sameOrigin
// compares two headers of a request.
TEST(IdentityDocument, CompactOrderedEscapedWithFinalLineFeed) {
  const struct {
    std::string name, description, publicKey, expected;
  } cases[] = {
      {"n", "d", "K+/=", "{\"description\":\"d\",\"name\":\"n\",\"publicKey\":\"K+/=\"}\n"},
      {"a<b>&c", "", "",
       "{\"description\":\"\",\"name\":\"a\\u003cb\\u003e\\u0026c\",\"publicKey\":\"\"}\n"},
      {"bad\xff utf8", "q\"\\\n", "",
       "{\"description\":\"q\\\"\\\\\\n\",\"name\":\"bad\\ufffd utf8\",\"publicKey\":\"\"}\n"},
      {"caf\xC3\xA9", "", "",
       "{\"description\":\"\",\"name\":\"caf\xC3\xA9\",\"publicKey\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::identityDocument(c.name, c.description, c.publicKey), c.expected);
  }
}

TEST(HomePage, ScriptStringEscaping) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ws://localhost:8080/wsmsg", "ws:\\/\\/localhost:8080\\/wsmsg"},
      {"</script><b>", "\\u003c\\/script\\u003e\\u003cb\\u003e"},
      {"a&b+c", "a\\u0026b\\u002bc"},
      {"\"'`\\", "\\u0022\\u0027\\u0060\\\\"},
      {std::string("\t\n\r\f\v\x01", 6) + std::string(1, '\0'),
       "\\t\\n\\r\\f\\u000b\\u0001\\u0000"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", "x\\u2028y\\u2029"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF\b", "bad\\ufffd\\u0008"},
  };
  // Slashes and angle brackets are escaped so that a value holding </script> cannot end the script
  // element, and the quote forms so that it cannot end the string. The NUL in the
  // control-character row is appended separately, because a string built from a plain literal
  // would stop there.
  for (const auto& c : cases) EXPECT_EQ(handlers::escapeScriptString(c.in), c.out) << c.in;
}

TEST(HomePage, UrlSitsInsideTheScriptOnce) {
  const auto page = handlers::renderHomePage("ws://h\"x/wsmsg");
  EXPECT_NE(page.find("new WebSocket(\"ws:\\/\\/h\\u0022x\\/wsmsg\")"), std::string::npos);
  EXPECT_EQ(page.find("h\"x"), std::string::npos);
  for (const char* label :
       {"Open websocket connection", "Close", "Send via socket", "Hello world!", "70vh"}) {
    EXPECT_NE(page.find(label), std::string::npos) << label;
  }
}

TEST(PathTable, ExactPathsAndTheCatchAll) {
  http::PathRouter routes;
  const http::Handler none = [](http::Exchange&) -> http::asio::awaitable<void> { co_return; };
  routes.handle("/id", none);
  routes.handle("/echo", none);
  routes.handle("/", none);
  // Handlers are told apart by the address find returns, so all three are registered before the
  // first lookup.
  const auto* id = routes.find("/id");
  const auto* catchAll = routes.find("/");
  ASSERT_NE(id, nullptr);
  ASSERT_NE(catchAll, nullptr);
  EXPECT_NE(id, catchAll);
  // A registered path matches exactly, without prefix, case or trailing-slash rules, so even
  // "/id/" goes to "/".
  for (const char* path : {"/id/", "/ID", "/id/x", "/echoes", "/deeper/path", ""}) {
    EXPECT_EQ(routes.find(path), catchAll) << path;
  }
  EXPECT_EQ(http::PathRouter().find("/x"), nullptr);
}

// The query is cut off and escapes are decoded, so "/a%2Fb" gains a real slash. A malformed escape
// stays as written, and a target without a path gives "/".
TEST(PathTable, RequestPathOfTargets) {
  const struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"/id", "/id"},
      {"/id?x=1#f", "/id"},
      {"/%69d", "/id"},
      {"/a%2Fb", "/a/b"},
      {"/bad%zz", "/bad%zz"},
      {"/trail%4", "/trail%4"},
      {"http://example.com/echo?q", "/echo"},
      {"http://example.com", "/"},
      {"", "/"},
      {"?q", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::requestPath(c.target), c.path) << c.target;
}

TEST(WebSocketUpgrade, SameOrigin) {
  const struct {
    std::optional<std::string> origin;
    std::string host;
    bool same;
  } cases[] = {
      {std::nullopt, "localhost:8080", true},
      {"http://localhost:8080", "localhost:8080", true},
      {"https://LOCALHOST:8080/path?x", "localhost:8080", true},
      {"http://user@localhost:8080", "localhost:8080", true},
      {"http://localhost:8081", "localhost:8080", false},
      {"http://localhost", "localhost:8080", false},
      {"http://evil.example", "localhost:8080", false},
      {"null", "localhost:8080", false},
      {"", "localhost:8080", false},
      {"localhost:8080", "localhost:8080", false},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.set(boost::beast::http::field::host, c.host);
    if (c.origin) req.set(boost::beast::http::field::origin, *c.origin);
    EXPECT_EQ(http::sameOrigin(req), c.same) << c.origin.value_or("(none)");
  }
}

}  // namespace
}  // namespace kestosrv
