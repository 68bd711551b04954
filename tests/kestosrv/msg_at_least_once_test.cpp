// A pulled message leaves the store only once the reply carrying it has reached its
// client, through the real binary and a redis-server of the test's own. The pull used to
// remove its messages as soon as the reply was sealed: a client whose connection broke
// while the reply travelled (a reset, a stalled reader, a close that turned into a reset)
// lost them for good. Each test compares the store's members and scores before and after.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/msg_requests.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/server_with_store.hpp"
#include "tests/support/store_probe.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/wait.hpp"

namespace {

using kestotest::Members;
using kestotest::postOf;
using kestotest::pullRequest;
using kestotest::RawConnection;
using kestotest::RedisServer;
using kestotest::ServerWithStore;
using kestotest::storeRequest;
using kestotest::TestClient;
using kestotest::userMessage;
using kestotest::waitUntil;
using vevuzezu::PackedUserMessage;
using namespace std::chrono_literals;

// Small enough that the kernel cannot take a whole reply in for a client that stopped
// reading: what the client did not read was not acknowledged either.
constexpr int kClientWindow = 16 << 10;
constexpr std::size_t kPayload = 1 << 20;

class MsgAtLeastOnceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = std::make_unique<ServerWithStore>(
        std::map<std::string, std::string>{{"KESTOSRV__WRITETIMEOUT", "2"}});
  }
  static void TearDownTestSuite() { s_.reset(); }
  void SetUp() override {
    ASSERT_FALSE(s_->serverKey.empty());
    redis().flushAll();
  }

  static RedisServer& redis() { return s_->redis; }
  static Members zset(const std::string& key) { return s_->store().zset(key); }
  static TestClient client() { return TestClient(s_->server->port(), s_->serverKey); }
  static int port() { return s_->server->port(); }

  // Four messages of 1 MiB under "K", the first two asking for receipts; returns the
  // store's members and scores.
  static Members storeFour(const TestClient& sender) {
    std::vector<PackedUserMessage> messages;
    for (int i = 0; i < 4; ++i) {
      messages.push_back(userMessage("K", std::string(kPayload, static_cast<char>('a' + i)),
                                     i < 2 ? "U" + std::to_string(i) : ""));
    }
    EXPECT_TRUE(sender.send(storeRequest(std::move(messages), "", "store-four")));
    return zset("msg:K");
  }

  // Pulls "K" until a pull finds nothing; the payloads' first letters, in order.
  static std::string drain(const TestClient& owner) {
    std::string letters;
    for (;;) {
      auto r = owner.send(pullRequest({"K"}));
      if (!r) {
        ADD_FAILURE() << r.error().what();
        return letters;
      }
      if (r->chat_size() == 0) return letters;
      for (const auto& m : r->chat()) letters += m.payload().substr(0, 1);
    }
  }

  static std::unique_ptr<ServerWithStore> s_;
};

std::unique_ptr<ServerWithStore> MsgAtLeastOnceTest::s_;

struct CutCase {
  const char* name;
  std::size_t readBeforeReset;  // octets of the reply the client reads, then resets
};
const CutCase kCuts[] = {
    {"nothing read", 0},
    {"the head and 1 KiB", 1 << 10},
    {"half the reply", 2 * kPayload},
    {"all but 64 KiB", 4 * kPayload - (64 << 10)},
};

// Four messages stored; the owner's pull sent on a raw connection whose client reads part
// of the reply and resets. Three of the four used to be gone (the reply's portion).
TEST_F(MsgAtLeastOnceTest, ReplyCutShortLeavesEveryMessageStored) {
  const auto owner = client();
  for (const auto& c : kCuts) {
    SCOPED_TRACE(c.name);
    redis().flushAll();
    const auto before = storeFour(owner);
    ASSERT_EQ(before.size(), 4u);

    RawConnection raw(port(), kClientWindow);
    ASSERT_TRUE(raw.send(postOf(owner.seal(pullRequest({"K"})))));
    if (c.readBeforeReset > 0) {
      // Reads whole chunks: a little more than asked, never the whole reply.
      const auto got = raw.receiveAll(c.readBeforeReset);
      ASSERT_GE(got.size(), c.readBeforeReset);
      ASSERT_LT(got.size(), 4 * kPayload);
    } else {
      // The server is writing: the messages are leased, no longer as stored.
      ASSERT_TRUE(waitUntil([&] { return zset("msg:K") != before; }));
    }
    raw.reset();

    // Turned back exactly: same bytes, same scores, receipt requests untouched.
    EXPECT_TRUE(waitUntil([&] { return zset("msg:K") == before; })) << "not turned back";
    EXPECT_EQ(redis().command({"EXISTS", "dvyrq:U0", "dvyrq:U1"}).integer(), 2);
    EXPECT_EQ(redis().command({"EXISTS", "dvy:" + owner.keys().Public}).integer(), 0);
    EXPECT_EQ(drain(owner), "abcd");
    EXPECT_EQ(redis().command({"ZCARD", "dvy:" + owner.keys().Public}).integer(), 2);
  }
}

// A client that stops reading: the reply's write makes no progress for the write
// time-out (2 s here), the connection is dropped, and the messages stay.
TEST_F(MsgAtLeastOnceTest, ReaderStalledPastTheWriteDeadlineLosesNothing) {
  const auto owner = client();
  const auto before = storeFour(owner);
  RawConnection raw(port(), kClientWindow);
  ASSERT_TRUE(raw.send(postOf(owner.seal(pullRequest({"K"})))));
  ASSERT_TRUE(waitUntil([&] { return zset("msg:K") != before; }));
  // Nothing is read; the server gives up on its own.
  EXPECT_TRUE(waitUntil([&] { return zset("msg:K") == before; }, 20s)) << "not turned back";
  raw.close();
  EXPECT_EQ(drain(owner), "abcd");
}

// A long poll with more than 64 KiB pipelined behind it is answered on a connection that
// closes after the answer; the close used to come with those octets unread, so the
// kernel reset the connection and dropped the unsent tail of the reply, while the message
// was removed and its receipt recorded.
TEST_F(MsgAtLeastOnceTest, LongPollAnswerReachesAClientThatPipelinedMore) {
  const auto owner = client();
  RawConnection raw(port());
  ASSERT_TRUE(raw.send(postOf(owner.seal(pullRequest({"K"}, 30)))));
  ASSERT_TRUE(waitUntil([&] { return s_->store().subscribers("msgch:K") > 0; }));
  // The next request's head, announcing a body that then follows in part: 100 KiB.
  ASSERT_TRUE(raw.send(kestotest::postHead(200 << 10) + std::string(100 << 10, 'x')));

  const std::string big(3 << 20, 'm');
  ASSERT_TRUE(owner.send(storeRequest({userMessage("K", big, "UB")}, "", "big")));
  const auto answer = raw.receiveResponse(30s);
  ASSERT_TRUE(answer.has_value()) << "the connection closed before the answer was whole";
  const auto blank = answer->find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  auto opened = owner.open(answer->substr(blank + 4));
  ASSERT_TRUE(opened) << opened.error().what();
  ASSERT_EQ(opened->chat_size(), 1);
  EXPECT_EQ(opened->chat(0).payload(), big);
  EXPECT_TRUE(waitUntil([&] { return redis().command({"EXISTS", "msg:K"}).integer() == 0; }));
  EXPECT_EQ(redis().command({"ZCARD", "dvy:" + owner.keys().Public}).integer(), 1);
}

// The receipts used to be written after the messages were removed, and put back on
// failure with a ZADD that failed as well: with the receipt write refused (here by an ACL
// that keeps the server out of "dvy:" keys) the client got 503 and the mailbox was empty.
// Now the answer goes out, the receipts are written before the removal, and a refused
// receipt leaves the messages stored for the next pull.
TEST_F(MsgAtLeastOnceTest, RefusedReceiptWriteKeepsTheMessages) {
  const auto owner = client();
  ASSERT_TRUE(owner.send(
      storeRequest({userMessage("K", "one", "U1"), userMessage("K", "two")}, "", "two")));
  const auto before = zset("msg:K");
  ASSERT_EQ(before.size(), 2u);
  const auto allowed =
      redis().command({"ACL", "SETUSER", "default", "resetkeys", "~msg:*", "~msgsz:*", "~dvyrq:*",
                       "~statistics:*", "~rpl:*", "~zqan:*"});
  ASSERT_FALSE(allowed.isError()) << allowed.str();

  auto first = owner.send(pullRequest({"K"}));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->chat_size(), 2);
  EXPECT_TRUE(waitUntil([&] { return zset("msg:K") == before; })) << "not turned back";
  EXPECT_EQ(redis().command({"SCARD", "dvyrq:U1"}).integer(), 1);

  ASSERT_FALSE(redis().command({"ACL", "SETUSER", "default", "allkeys"}).isError());
  auto again = owner.send(pullRequest({"K"}));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->chat_size(), 2);  // delivered twice at worst, never lost
  EXPECT_TRUE(waitUntil([&] { return redis().command({"EXISTS", "msg:K"}).integer() == 0; }));
  EXPECT_EQ(redis().command({"ZCARD", "dvy:" + owner.keys().Public}).integer(), 1);
  EXPECT_EQ(redis().command({"EXISTS", "dvyrq:U1"}).integer(), 0);
}

// A server killed while it writes a reply leaves its leases behind; the messages come
// again once the lease runs out (1 s here), and nothing else is lost.
TEST(MsgLease, LeaseOfAKilledServerRunsOut) {
  ServerWithStore s(std::map<std::string, std::string>{{"KESTOSRV__PULLLEASE", "1"}});
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient owner(s.server->port(), s.serverKey);
  ASSERT_TRUE(owner.send(storeRequest({userMessage("K", std::string(kPayload, 'z'))}, "", "z")));
  const auto before = s.store().zset("msg:K");

  RawConnection raw(s.server->port(), kClientWindow);
  ASSERT_TRUE(raw.send(postOf(owner.seal(pullRequest({"K"})))));
  ASSERT_TRUE(waitUntil([&] { return s.store().zset("msg:K") != before; }));
  s.server->kill();

  auto restarted = kestotest::startServer(s.redis, {{"KESTOSRV__PULLLEASE", "1"}});
  ASSERT_NE(restarted, nullptr);
  const TestClient again(restarted->port(), TestClient::fetchServerKey(restarted->port()),
                         owner.keys());
  bool found = false;
  EXPECT_TRUE(waitUntil([&] {
    auto r = again.send(pullRequest({"K"}));
    found = r && r->chat_size() == 1;
    return found;
  }));
  EXPECT_FALSE(s.store().exists("msg:K"));
}

// SIGTERM while a 14 MB pull is being written and the client has already sent its next
// request: the drain used to close the connection with that request unread, the reset
// cut the reply (9.2 of 16 MB arrived) and the messages were gone. Now the answer is
// written whole within the drain time and the server exits cleanly; the messages have
// then left the store, or (their settling cut by the end of the drain) come again once
// their lease ran out: never lost.
TEST(MsgDrain, PullUnderWayWhenTheServerStopsIsAnsweredWhole) {
  ServerWithStore s(std::map<std::string, std::string>{{"KESTOSRV__DRAINTIME", "30"},
                                                       {"KESTOSRV__PULLLEASE", "1"}});
  ASSERT_FALSE(s.serverKey.empty());
  const TestClient owner(s.server->port(), s.serverKey);
  const std::string a(7 << 20, 'a'), b(7 << 20, 'b');
  ASSERT_TRUE(owner.send(storeRequest({userMessage("K", a)}, "", "a")));
  ASSERT_TRUE(owner.send(storeRequest({userMessage("K", b)}, "", "b")));
  const auto before = s.store().zset("msg:K");
  ASSERT_EQ(before.size(), 2u);

  RawConnection raw(s.server->port(), 64 << 10);
  ASSERT_TRUE(raw.send(postOf(owner.seal(pullRequest({"K"}))) +
                       "GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(waitUntil([&] { return s.store().zset("msg:K") != before; }));
  s.server->signal(SIGTERM);
  const auto answer = raw.receiveResponse(60s);
  ASSERT_TRUE(answer.has_value()) << "the reply was cut";
  auto opened = owner.open(answer->substr(answer->find("\r\n\r\n") + 4));
  ASSERT_TRUE(opened) << opened.error().what();
  ASSERT_EQ(opened->chat_size(), 2);
  EXPECT_EQ(opened->chat(0).payload(), a);
  EXPECT_EQ(opened->chat(1).payload(), b);
  raw.close();
  EXPECT_EQ(s.server->waitExit(), 0);

  auto again = kestotest::startServer(s.redis, {{"KESTOSRV__PULLLEASE", "1"}});
  ASSERT_NE(again, nullptr);
  const TestClient later(again->port(), TestClient::fetchServerKey(again->port()), owner.keys());
  const auto leaseOver = kestotest::nowSeconds() + 2;
  ASSERT_TRUE(waitUntil([&] { return kestotest::nowSeconds() > leaseOver; }, 10s, 50ms));
  auto rest = later.send(pullRequest({"K"}));
  ASSERT_TRUE(rest) << rest.error().what();
  EXPECT_TRUE(rest->chat_size() == 0 || rest->chat_size() == 2) << rest->chat_size();
  EXPECT_FALSE(s.store().exists("msg:K"));
}

// A client whose link went down sends no end of stream: without keep-alive a long poll
// stayed asleep, its socket established, until a store woke it and its answer went into
// the void. Client connections now carry the keep-alive timer the settings ask for (kind
// 2 in the kernel's table), so such a connection fails and the waiting poll ends.
TEST(MsgKeepAlive, ClientConnectionsCarryTheKeepAliveTimer) {
  ServerWithStore s(std::map<std::string, std::string>{{"KESTOSRV__KEEPALIVEIDLE", "5"}});
  ASSERT_FALSE(s.serverKey.empty());
  RawConnection raw(s.server->port());
  ASSERT_TRUE(raw.send("GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(raw.receiveResponse().has_value());
  std::vector<kestotest::ServerSocket> sockets;
  ASSERT_TRUE(waitUntil([&] {
    sockets.clear();
    for (const auto& k : kestotest::serverSockets(s.server->port())) {
      if (k.state == 0x01) sockets.push_back(k);  // the connection, not the listener
    }
    return sockets.size() == 1 && sockets[0].timerKind == 2;
  })) << (sockets.empty() ? "no connection" : "timer kind " + std::to_string(sockets[0].timerKind));
  EXPECT_LE(sockets[0].timerTicks, 5 * 100);
}

// Runs `command` through the shell; true when it exited with status 0.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A network namespace of the test's own, joined to this one by a pair of virtual links
// whose addresses (link-local, never routed) exist only between the two; gone with the
// object. The client's end can be cut without a word reaching the server.
class ClientNamespace {
 public:
  ClientNamespace() {
    const auto id = std::to_string(::getpid() % 100000);
    name_ = "kesto" + id;
    host_ = "kh" + id;
    ok_ = shell("ip netns add " + name_) &&
          shell("ip link add " + host_ + " type veth peer name kn" + id + " netns " + name_) &&
          shell("ip addr add " + std::string(kHost) + "/30 dev " + host_) &&
          shell("ip link set " + host_ + " up") &&
          shell(in("ip addr add 169.254.77.2/30 dev kn" + id)) &&
          shell(in("ip link set kn" + id + " up")) && shell(in("ip link set lo up"));
    client_ = "kn" + id;
  }
  ~ClientNamespace() {
    (void)shell("ip netns del " + name_ + " 2>/dev/null");
    (void)shell("ip link del " + host_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  // `command` run inside the namespace.
  std::string in(const std::string& command) const {
    return "ip netns exec " + name_ + " " + command;
  }
  // The client's link goes down: its packets, and the server's to it, are dropped.
  bool cut() const { return shell(in("ip link set " + client_ + " down")); }

  static constexpr const char* kHost = "169.254.77.1";

 private:
  std::string name_, host_, client_;
  bool ok_ = false;
};

struct LinkDownCase {
  const char* name;
  bool storeRightAfterTheCut;  // the poll is woken while the link is down
};

// A long poll whose client's link went down (no FIN, no reset) used to sleep on, its
// socket established, until a store woke it and its answer went into the dead connection
// with the message and its receipt gone. Keep-alive probes now end the wait; a poll woken
// first writes its answer, which is never acknowledged, and the message is turned back.
TEST(MsgKeepAlive, LongPollOfAClientWhoseLinkWentDownLosesNothing) {
  const LinkDownCase cases[] = {
      {"noticed by keep-alive", false},
      {"woken before it is noticed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "no network namespace (needs root and ip)";
    ServerWithStore s(std::map<std::string, std::string>{{"KESTOSRV__LISTENADDRESS", "0.0.0.0"},
                                                         {"KESTOSRV__KEEPALIVEIDLE", "1"},
                                                         {"KESTOSRV__KEEPALIVEINTERVAL", "1"},
                                                         {"KESTOSRV__KEEPALIVECOUNT", "2"},
                                                         {"KESTOSRV__WRITETIMEOUT", "2"}});
    ASSERT_FALSE(s.serverKey.empty());
    const TestClient owner(s.server->port(), s.serverKey);
    kestotest::TempDir dir;
    const auto body = (dir.path() / "poll").string();
    std::ofstream(body, std::ios::binary) << owner.seal(pullRequest({"K"}, 300));
    const auto pidFile = (dir.path() / "pid").string();
    ASSERT_TRUE(
        shell(ns.in("curl -s -o /dev/null --data-binary @" + body + " http://" +
                    ClientNamespace::kHost + ":" + std::to_string(s.server->port()) + "/msg") +
              " >/dev/null 2>&1 & echo $! > " + pidFile));
    ASSERT_TRUE(waitUntil([&] { return s.store().subscribers("msgch:K") == 1; }));

    ASSERT_TRUE(ns.cut());
    if (c.storeRightAfterTheCut) {
      ASSERT_TRUE(owner.send(storeRequest({userMessage("K", "late", "UL")}, "", "late")));
    }
    EXPECT_TRUE(waitUntil([&] { return s.store().subscribers("msgch:K") == 0; }, 30s))
        << "the poll of a vanished client still waits";
    if (!c.storeRightAfterTheCut) {
      ASSERT_TRUE(owner.send(storeRequest({userMessage("K", "late", "UL")}, "", "late")));
    }
    // Stored as sent, not held for a reply (a held one begins with a zero octet).
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto members = s.store().zset("msg:K");
          return members.size() == 1 && !members[0].first.empty() && members[0].first[0] != '\0';
        },
        30s))
        << "the message went with the dead connection";
    EXPECT_EQ(s.redis.command({"EXISTS", "dvy:" + owner.keys().Public}).integer(), 0);
    std::ifstream pid(pidFile);
    std::string curl;
    pid >> curl;
    if (!curl.empty()) (void)shell("kill " + curl + " 2>/dev/null");
  }
}

}  // namespace
