// The WebSocket echo endpoints of the real server, driven by Beast's WebSocket client:
// messages keep their type and bytes, control frames are answered, and handshakes are
// accepted or refused with the right status.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

#include "tests/support/kestosrv_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using kestotest::KestosrvProcess;

class WebSocketEcho : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KestosrvProcess::Options options;
    options.env["KESTOSRV__LOGLEVEL"] = "debug";
    server_ = std::make_unique<KestosrvProcess>(options);
    ASSERT_TRUE(server_->waitForPort()) << server_->output() << server_->errors();
  }
  static void TearDownTestSuite() { server_.reset(); }

  static int port() { return server_->port(); }
  static std::string host() { return "127.0.0.1:" + std::to_string(port()); }

  // An open client connection to `path`; `origin` is sent when not empty.
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> connect(
      const std::string& path, const std::string& origin = {}) {
    auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(ioc_);
    ws->next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port())});
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws->handshake(host(), path);
    return ws;
  }

  asio::io_context ioc_;
  static std::unique_ptr<KestosrvProcess> server_;
};

std::unique_ptr<KestosrvProcess> WebSocketEcho::server_;

// A header of the reply by its name in any case; empty when absent.
std::string header(const kestotest::HttpReply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (beast::iequals(n, name)) return v;
  }
  return {};
}

TEST_F(WebSocketEcho, EchoKeepsTypeAndBytes) {
  const struct {
    const char* name;
    bool text;
    std::string payload;
  } cases[] = {
      {"text", true, "Hello world!"},
      {"empty text", true, ""},
      {"utf-8 text", true, "gr\xC3\xBC\xC3\x9F dich"},
      {"binary", false, std::string("\x00\xff\x01zero\x00", 8)},
      {"empty binary", false, ""},
      {"large binary", false, std::string(300000, '\x7f')},  // many frames' worth
  };
  for (const char* path : {"/echo", "/wsmsg"}) {
    auto ws = connect(path);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.name);
      ws->text(c.text);
      ws->write(asio::buffer(c.payload));
      beast::flat_buffer buffer;
      ws->read(buffer);
      EXPECT_EQ(ws->got_text(), c.text);
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), c.payload);
    }
  }
}

TEST_F(WebSocketEcho, FragmentsComeBackAsOneMessage) {
  auto ws = connect("/wsmsg");
  ws->text(true);
  ws->write_some(false, asio::buffer(std::string("Hello ")));
  ws->write_some(true, asio::buffer(std::string("world!")));
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_TRUE(ws->is_message_done());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "Hello world!");
}

// Handshakes as raw requests. An accepted one switches protocols with the accept value
// that RFC 6455 gives for its sample key; a refused one gets its status, the status text
// as body, and the version the server speaks.
TEST_F(WebSocketEcho, HandshakesAcceptedAndRefused) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers good = {{"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [&](const std::string& name, const std::string& value) {
    Headers h;
    for (const auto& [n, v] : good) {
      if (n != name) h.emplace_back(n, v);
    }
    if (!value.empty()) h.emplace_back(name, value);
    return h;
  };
  const struct {
    const char* name;
    std::string method;
    Headers headers;
    int status;
  } cases[] = {
      {"no Origin header", "GET", good, 101},
      {"own origin", "GET", with("Origin", "http://" + host()), 101},
      {"own origin, other case, with a path", "GET",
       with("Origin", "HTTP://127.0.0.1:" + std::to_string(port()) + "/page"), 101},
      {"plain GET", "GET", {}, 400},
      {"no upgrade token", "GET", with("Connection", "keep-alive"), 400},
      {"no websocket token", "GET", with("Upgrade", "h2c"), 400},
      {"POST", "POST", good, 405},
      {"old version", "GET", with("Sec-WebSocket-Version", "8"), 400},
      {"foreign origin", "GET", with("Origin", "http://evil.example"), 403},
      {"own host, other port", "GET", with("Origin", "http://127.0.0.1:1"), 403},
      {"short key", "GET", with("Sec-WebSocket-Key", "c2hvcnQ="), 400},
      {"missing key", "GET", with("Sec-WebSocket-Key", ""), 400},
      // The checks run in order: a bad method is reported before a foreign origin.
      {"order", "PUT", with("Origin", "http://evil.example"), 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = kestotest::httpRequest(port(), c.method, "/echo", c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 101) {
      EXPECT_EQ(header(reply, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      continue;
    }
    EXPECT_EQ(
        reply.body,
        std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(c.status))));
    EXPECT_EQ(reply.headers["Sec-Websocket-Version"], "13");
  }
  EXPECT_TRUE(server_->waitForOutput("DBG upgrade:"));
}

// The WebSocket layer answers some handshakes itself (the 101; a 426 for a version list,
// which checkUpgrade lets through): it used to name itself in a Server header, and its
// refusals lacked the headers every other refusal carries.
TEST_F(WebSocketEcho, AnswersOfTheWebSocketLayerNameNoLibrary) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers accepted = {{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Version", "13"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  Headers versionList = accepted;
  versionList[2].second = "13, 8";
  const struct {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {{"accepted", accepted, 101}, {"refused by the layer", versionList, 426}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = kestotest::httpRequest(port(), "GET", "/echo", c.headers);
    EXPECT_EQ(reply.status, c.status);
    for (const auto& [name, value] : reply.headers) {
      EXPECT_EQ(value.find("Beast"), std::string::npos) << name << ": " << value;
    }
    EXPECT_EQ(header(reply, "Server"), "kestosrv");
    if (c.status == 101) continue;
    EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(reply, "Sec-WebSocket-Version"), "13");
  }
}

TEST_F(WebSocketEcho, PingAndCloseAreAnswered) {
  auto ws = connect("/echo");
  bool pong = false;
  ws->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong && payload == "p1") pong = true;
  });
  ws->ping("p1");
  ws->text(true);
  ws->write(asio::buffer(std::string("after ping")));
  beast::flat_buffer buffer;
  ws->read(buffer);  // the pong arrives before the echo
  EXPECT_TRUE(pong);

  const auto readLines = [] {
    std::size_t n = 0;
    for (const auto& m : server_->messages("DBG")) n += m.starts_with("read:");
    return n;
  };
  const auto readsBefore = readLines();
  ws->close(websocket::close_code::normal);  // waits for the server's close frame
  EXPECT_EQ(ws->reason().code, websocket::close_code::normal);
  // The client's close returns only after reading the server's end of stream (Beast's
  // client teardown), and then closes its socket.
  EXPECT_FALSE(ws->next_layer().is_open());
  for (int i = 0; i < 100 && readLines() == readsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(readLines(), readsBefore + 1);
  EXPECT_TRUE(server_->waitForOutput("DBG recv: after ping"));
}

}  // namespace
