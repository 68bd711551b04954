// Clients that try to hold the server's time, memory or connections, through the real
// binary: each hostile input gets its answer (a status, a close code or the connection
// closed), and the server still answers /id afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using kestotest::httpRequest;
using kestotest::KestosrvProcess;
using kestotest::RawConnection;
using kestotest::RedisServer;
using kestotest::TestClient;
using kestotest::waitUntil;
using namespace std::chrono_literals;

constexpr std::size_t kBodyLimit = 4096;
constexpr std::size_t kWsMessageLimit = 1000;

std::string head(std::string_view method, std::string_view target, std::string_view extra = {}) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra) + "\r\n";
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// One server for the suite with every deadline at one second and small size limits.
class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = std::make_unique<RedisServer>();
    KestosrvProcess::Options options;
    options.withRedis = false;
    options.env = {{"KESTOSRV__STORAGE", "redis://" + redis_->address()},
                   {"KESTOSRV__HEADTIMEOUT", "1"},
                   {"KESTOSRV__BODYTIMEOUT", "1"},
                   {"KESTOSRV__IDLETIMEOUT", "1"},
                   {"KESTOSRV__WRITETIMEOUT", "1"},
                   {"KESTOSRV__BODYLIMIT", "4096"},
                   {"KESTOSRV__WSMESSAGELIMIT", "1000"},
                   {"KESTOSRV__LOGLEVEL", "disabled"}};
    server_ = std::make_unique<KestosrvProcess>(options);
    ASSERT_TRUE(server_->waitForPort()) << server_->output() << server_->errors();
  }
  static void TearDownTestSuite() {
    server_.reset();
    redis_.reset();
  }

  static int port() { return server_->port(); }

  // The server is still there for everybody else.
  static void expectIdAnswered() {
    const auto reply = httpRequest(port(), "GET", "/id");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"publicKey\""), std::string::npos);
  }

  static kestotest::StoreProbe store() { return kestotest::StoreProbe(*redis_); }

  static std::unique_ptr<RedisServer> redis_;
  static std::unique_ptr<KestosrvProcess> server_;
};

std::unique_ptr<RedisServer> HostileClients::redis_;
std::unique_ptr<KestosrvProcess> HostileClients::server_;

TEST_F(HostileClients, StalledConnectionsAreClosedAtTheirDeadline) {
  const struct {
    const char* name;
    std::function<bool(RawConnection&)> act;  // true once the server closed
  } cases[] = {
      {"silent connection", [](RawConnection& c) { return c.waitClosed(); }},
      {"head trickled byte by byte",
       [](RawConnection& c) {
         return c.trickle(head("GET", "/id", "X-Slow: " + std::string(1000, 'a')), 50ms);
       }},
      {"body stopped half-way",
       [](RawConnection& c) {
         return c.send(head("POST", "/msg", "Content-Length: 1000\r\n") + std::string(500, 'x')) &&
                c.waitClosed();
       }},
      {"idle keep-alive connection",
       [](RawConnection& c) {
         return c.send(head("GET", "/id")) && c.receiveResponse().has_value() && c.waitClosed();
       }},
      {"response never read",
       [](RawConnection& c) {
         // Far more answers than the socket buffers hold, none of them read: the server's
         // writing stalls and the connection is dropped. A send may fail once it is.
         std::string pipelined;
         for (int i = 0; i < 20000; ++i) pipelined += head("GET", "/");
         c.send(pipelined);
         return waitUntil([&] { return !c.established(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port(), 4096);
    EXPECT_TRUE(c.act(conn)) << "still open";
    expectIdAnswered();
  }
}

TEST_F(HostileClients, SlowButMovingRequestsAreServed) {
  // Each step comes well within the one-second deadlines, the whole takes longer.
  RawConnection conn(port());
  const std::string body(12, 'x');
  ASSERT_TRUE(conn.send(head("POST", "/msg", "Content-Length: 12\r\n")));
  ASSERT_FALSE(conn.trickle(body, 200ms)) << "closed while the body was moving";
  const auto answer = conn.receiveResponse();
  ASSERT_TRUE(answer.has_value());
  // Read whole and refused as an envelope, not cut off.
  EXPECT_EQ(statusLine(*answer), "HTTP/1.1 400 Bad Request");
}

TEST_F(HostileClients, LongPollOutlivesTheDeadlinesAndClientGoneStillEndsIt) {
  const TestClient client(port(), TestClient::fetchServerKey(port()));
  // Longer than every deadline of this server.
  auto pull = kestotest::pullRequest({"lookup-hostile"}, 3);
  auto reply = client.send(pull);
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(reply->chat_size(), 0);

  // A client leaving its long poll is still noticed, whether it closes or resets: its
  // store subscription ends.
  pull.set_timeout(300);
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    // Sealed anew each time: the server accepts a sealed request once.
    const std::string body = client.seal(pull);
    RawConnection conn(port());
    ASSERT_TRUE(conn.send(kestotest::postOf(body)));
    ASSERT_TRUE(waitUntil([&] { return store().subscribers("msgch:lookup-hostile") == 1; }));
    reset ? conn.reset() : conn.close();
    EXPECT_TRUE(waitUntil([&] { return store().subscribers("msgch:lookup-hostile") == 0; }));
  }
  expectIdAnswered();
}

// A client may send its request with Connection: close and then shut down its sending
// side (as `nc -N` and some proxies do): it still reads. Its store, its pull and its long
// poll are each answered, and what the pull handed over leaves the store once delivered.
TEST_F(HostileClients, HalfClosedClientsAreAnswered) {
  const TestClient client(port(), TestClient::fetchServerKey(port()));
  const auto sendHalfClosed = [&](const vevuzezu::ToServerMessage& request)
      -> vevuzezu::Result<vevuzezu::FromServerMessage> {
    const std::string body = client.seal(request);
    RawConnection conn(port());
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!conn.send(head("POST", "/msg", "Connection: close\r\n" + length) + body)) {
      return vevuzezu::Error("the request could not be sent");
    }
    conn.shutdownSending();
    // Read until the server closes: it has then settled what the answer handed over.
    const std::string answer = conn.receiveAll();
    if (statusLine(answer) != "HTTP/1.1 200 OK") {
      return vevuzezu::Error("answered \"" + statusLine(answer) + "\"");
    }
    return client.open(answer.substr(answer.find("\r\n\r\n") + 4));
  };
  const std::string key = "lookup-half-closed";

  auto stored = sendHalfClosed(kestotest::storeRequest(key, "hello"));
  ASSERT_TRUE(stored.ok()) << stored.error().what();
  EXPECT_EQ(store().zset("msg:" + key).size(), 1u);

  auto pulled = sendHalfClosed(kestotest::pullRequest({key}));
  ASSERT_TRUE(pulled.ok()) << pulled.error().what();
  ASSERT_EQ(pulled->chat_size(), 1);
  EXPECT_EQ(pulled->chat(0).payload(), "hello");
  EXPECT_TRUE(store().zset("msg:" + key).empty()) << "delivered, yet still stored";

  // Its wait (300 s) ends at once with its empty answer: the answer comes well within
  // receiveAll's bound, and the subscription is gone.
  auto waited = sendHalfClosed(kestotest::pullRequest({key}, 300));
  ASSERT_TRUE(waited.ok()) << waited.error().what();
  EXPECT_EQ(waited->chat_size(), 0);
  EXPECT_TRUE(waitUntil([&] { return store().subscribers("msgch:" + key) == 0; }));

  // Requests pipelined before the FIN are each answered, in order, then the server closes.
  {
    RawConnection conn(port());
    std::string pipelined;
    for (const auto& request :
         {kestotest::storeRequest(key, "pipelined"), kestotest::pullRequest({key})}) {
      const std::string body = client.seal(request);
      pipelined +=
          head("POST", "/msg", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
    }
    ASSERT_TRUE(conn.send(pipelined));
    conn.shutdownSending();
    std::vector<std::string> answers;
    while (auto answer = conn.receiveResponse()) answers.push_back(*answer);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
    auto opened = client.open(answers[1].substr(answers[1].find("\r\n\r\n") + 4));
    ASSERT_TRUE(opened.ok()) << opened.error().what();
    ASSERT_EQ(opened->chat_size(), 1);
    EXPECT_EQ(opened->chat(0).payload(), "pipelined");
    EXPECT_TRUE(waitUntil([&] { return store().zset("msg:" + key).empty(); }));
  }
  expectIdAnswered();
}

TEST_F(HostileClients, HeadsAndBodiesBeyondTheirLimits) {
  const std::string nearLimit = "X-Pad: " + std::string(15 << 10, 'a') + "\r\n";
  const std::string beyond = "X-Pad: " + std::string(17 << 10, 'a') + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"head of 15 KiB", head("GET", "/id", nearLimit), "HTTP/1.1 200 OK"},
      {"head beyond 16 KiB", head("GET", "/id", beyond),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body to /id", head("GET", "/id", "Content-Length: 1\r\n") + "x",
       "HTTP/1.1 413 Payload Too Large"},
      {"body to the page", head("POST", "/", "Content-Length: 10\r\n") + "0123456789",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body to /id", head("POST", "/id", chunked) + "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"body to GET /msg", head("GET", "/msg", "Content-Length: 5\r\n") + "hello",
       "HTTP/1.1 413 Payload Too Large"},
      {"body to a WebSocket path", head("POST", "/echo", "Content-Length: 3\r\n") + "abc",
       "HTTP/1.1 413 Payload Too Large"},
      {"announced beyond bodylimit", head("POST", "/msg", "Content-Length: 4097\r\n"),
       "HTTP/1.1 413 Payload Too Large"},
      {"announced 100 GiB", head("POST", "/msg", "Content-Length: 107374182400\r\n"),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked beyond bodylimit",
       head("POST", "/msg", chunked) + "1388\r\n" + std::string(5000, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      // Read whole at the limit, then refused as an envelope that does not open.
      {"body at bodylimit",
       head("POST", "/msg", "Content-Length: 4096\r\n") + std::string(kBodyLimit, 'x'),
       "HTTP/1.1 400 Bad Request"},
      {"empty body to /id", head("POST", "/id", "Content-Length: 0\r\n"), "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    ASSERT_TRUE(conn.send(c.request));
    const auto answer = conn.receiveResponse();
    ASSERT_TRUE(answer.has_value()) << "closed without an answer";
    EXPECT_EQ(statusLine(*answer), c.status);
    expectIdAnswered();
  }
}

class WebSocketClient {
 public:
  explicit WebSocketClient(int port) : ws_(ioc_) {
    ws_.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/wsmsg");
    // One frame per message, written at once: a server closing early then cannot fail
    // the write before its close frame is read.
    ws_.auto_fragment(false);
  }
  websocket::stream<asio::ip::tcp::socket>& ws() { return ws_; }

  // The next message, or the error that ended the reading.
  beast::error_code read(std::string& message) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    message = beast::buffers_to_string(buffer.data());
    return ec;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
};

TEST_F(HostileClients, WebSocketMessagesBeyondTheLimit) {
  const auto send = [](std::size_t size, bool text) {
    return [=](WebSocketClient& c) {
      c.ws().text(text);
      beast::error_code ec;  // the server may close before all of it is written
      c.ws().write(asio::buffer(std::string(size, 'm')), ec);
    };
  };
  const struct {
    const char* name;
    std::function<void(WebSocketClient&)> act;
    std::size_t echoed;  // 0: closed with 1009 instead
  } cases[] = {
      {"text at the limit", send(kWsMessageLimit, true), kWsMessageLimit},
      {"binary at the limit", send(kWsMessageLimit, false), kWsMessageLimit},
      {"text one byte beyond", send(kWsMessageLimit + 1, true), 0},
      {"binary twice the limit", send(2 * kWsMessageLimit, false), 0},
      {"fragments beyond together",
       [](WebSocketClient& c) {
         c.ws().binary(true);
         beast::error_code ec;
         c.ws().write_some(false, asio::buffer(std::string(600, 'a')), ec);
         if (!ec) c.ws().write_some(true, asio::buffer(std::string(600, 'b')), ec);
       },
       0},
      {"frame announcing 1 GiB, payload never sent",
       [](WebSocketClient& c) {
         // A masked binary frame header with a 64-bit length of 2^30 and a zero mask.
         const unsigned char frame[] = {0x82, 0xFF, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};
         asio::write(c.ws().next_layer(), asio::buffer(frame));
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketClient client(port());
    c.act(client);
    std::string message;
    const auto ec = client.read(message);
    if (c.echoed != 0) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(message.size(), c.echoed);
    } else {
      // The server's close frame came; our reply to it may find the connection already
      // gone when the server had unread payload left.
      EXPECT_TRUE(ec);
      EXPECT_EQ(client.ws().reason().code, websocket::close_code::too_big) << ec.message();
    }
    expectIdAnswered();
  }
}

// A body must average minbodyrate octets a second (4 here) once its first five seconds
// have passed: one trickled below it is closed though each octet comes well within
// bodytimeout, one that keeps the rate is read whole however long it takes.
TEST(BodyRate, BodiesBelowTheRateAreClosedOthersRead) {
  KestosrvProcess::Options options;
  options.env = {{"KESTOSRV__MINBODYRATE", "4"},
                 {"KESTOSRV__BODYTIMEOUT", "600"},
                 {"KESTOSRV__LOGLEVEL", "disabled"}};
  KestosrvProcess server(options);
  ASSERT_TRUE(server.waitForPort()) << server.output() << server.errors();
  const struct {
    const char* name;
    std::chrono::milliseconds pace;
    bool closed;
  } cases[] = {
      {"one octet a second", 1000ms, true},  // behind after about 6.7 s
      {"ten octets a second", 100ms, false},
  };
  // 60 octets: six seconds at the faster pace, past the grace.
  const std::string body(60, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(head("POST", "/msg", "Content-Length: 60\r\n")));
    EXPECT_EQ(conn.trickle(body, c.pace), c.closed);
    if (!c.closed) {
      const auto answer = conn.receiveResponse();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(statusLine(*answer), "HTTP/1.1 400 Bad Request");
    }
  }
}

// A server holding at most three connections, with long deadlines so that only the cap
// closes anything.
TEST(ConnectionCap, IdleKeepAliveConnectionsMakeRoomBusyOnesDoNot) {
  KestosrvProcess::Options options;
  options.env = {{"KESTOSRV__MAXCONNECTIONS", "3"},
                 {"KESTOSRV__IDLETIMEOUT", "600"},
                 {"KESTOSRV__HEADTIMEOUT", "600"},
                 {"KESTOSRV__LOGLEVEL", "disabled"}};
  KestosrvProcess server(options);
  ASSERT_TRUE(server.waitForPort()) << server.output() << server.errors();

  // Three keep-alive connections, each idle after one request; the oldest goes first.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->send(head("GET", "/id")));
    ASSERT_TRUE(idle.back()->receiveResponse().has_value());
  }
  // The server marks a connection idle just after its answer; a newcomer arriving before
  // that finds every slot busy and is closed, so it tries again.
  EXPECT_TRUE(waitUntil([&] {
    try {
      return httpRequest(server.port(), "GET", "/id").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  // One idle connection made room: the one idle longest, which is the first answered
  // unless a loaded machine let a later one's session mark itself idle first.
  std::size_t closed = 0;
  EXPECT_TRUE(waitUntil([&] {
    closed = 0;
    for (const auto& c : idle) closed += c->established() ? 0 : 1;
    return closed == 1;
  })) << closed
      << " idle connections closed";
  EXPECT_EQ(closed, 1u);
  idle.clear();
  // Until the server has seen them go, their slots are still taken: busy newcomers would
  // take over those slots instead of the free ones this part of the test counts on.
  ASSERT_TRUE(waitUntil([&] { return kestotest::serverHeldConnections(server.port()) == 0; }));

  // Three connections busy with unfinished heads: a newcomer is closed unanswered.
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(busy.back()->send("GET /id HTTP/1.1\r\n"));
  }
  EXPECT_TRUE(waitUntil([&] {
    RawConnection newcomer(server.port());
    newcomer.send(head("GET", "/id", "Connection: close\r\n"));
    return newcomer.receiveAll().empty();
  })) << "a fourth connection was served";
  EXPECT_TRUE(busy[1]->established());

  // Once one of them leaves, the server answers again.
  busy[0]->close();
  EXPECT_TRUE(waitUntil([&] {
    try {
      return httpRequest(server.port(), "GET", "/id").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

// Bodies trickled to hold the cap's slots: once one is behind its rate (the default 1024
// octets a second, after its first second), it gives way to a newcomer, one per newcomer.
// The drips are topped up as the test goes, to stay behind the rate yet within the grace
// the server allows before it closes a slow body itself, however long a loaded machine
// takes over each step.
TEST(ConnectionCap, BodiesBelowTheRateGiveWayToNewcomers) {
  KestosrvProcess::Options options;
  options.env = {{"KESTOSRV__MAXCONNECTIONS", "3"},
                 {"KESTOSRV__BODYTIMEOUT", "600"},
                 {"KESTOSRV__HEADTIMEOUT", "600"},
                 {"KESTOSRV__LOGLEVEL", "disabled"}};
  KestosrvProcess server(options);
  ASSERT_TRUE(server.waitForPort()) << server.output() << server.errors();
  // The port probe's own connection holds a slot until the server has seen it close.
  ASSERT_TRUE(waitUntil([&] { return kestotest::serverHeldConnections(server.port()) == 0; }));

  constexpr std::size_t kBody = 1 << 20;
  constexpr double kRate = 1024;     // the default minbodyrate
  constexpr double kBehindBy = 2.5;  // seconds of the rate: behind, and within the 5 s grace
  struct Drip {
    std::unique_ptr<RawConnection> connection;
    std::chrono::steady_clock::time_point began;
    std::size_t sent = 0;
  };
  std::vector<Drip> drips;
  for (int i = 0; i < 3; ++i) {
    Drip d{std::make_unique<RawConnection>(server.port()), std::chrono::steady_clock::now()};
    ASSERT_TRUE(d.connection->send(
        head("POST", "/msg", "Content-Length: " + std::to_string(kBody) + "\r\n") + "x"));
    d.sent = 1;
    drips.push_back(std::move(d));
  }
  const auto topUp = [&] {
    for (auto& d : drips) {
      if (!d.connection->established()) continue;
      const std::chrono::duration<double> arriving = std::chrono::steady_clock::now() - d.began;
      const auto owed =
          static_cast<std::size_t>(std::max(0.0, kRate * (arriving.count() - kBehindBy)));
      if (owed > d.sent && owed < kBody) {
        d.connection->send(std::string(owed - d.sent, 'x'));
        d.sent = owed;
      }
    }
  };
  ASSERT_TRUE(waitUntil([&] { return kestotest::serverHeldConnections(server.port()) == 3; }));
  EXPECT_TRUE(waitUntil([&] {
    topUp();
    try {
      return httpRequest(server.port(), "GET", "/id").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  })) << "no dripping body gave way";
  std::size_t closed = 0;
  EXPECT_TRUE(waitUntil([&] {
    topUp();
    closed = 0;
    for (const auto& d : drips) closed += d.connection->established() ? 0 : 1;
    return closed == 1;
  })) << closed
      << " dripping connections closed";
  // The other two keep their slots while they keep within the grace.
  for (int i = 0; i < 20; ++i) {
    topUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  closed = 0;
  for (const auto& d : drips) closed += d.connection->established() ? 0 : 1;
  EXPECT_EQ(closed, 1u);
}

}  // namespace
