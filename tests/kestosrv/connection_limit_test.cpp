// The cap on open connections: slots up to the cap, then the connection idle longest is
// reclaimed (its socket closed on its own executor), busy ones never are, and a
// connection leaving its idle wait after being reclaimed learns it must close.

#include "kestosrv/http/connection_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using kestosrv::http::ConnectionLimit;

class ConnectionLimitTest : public ::testing::Test {
 protected:
  // A slot with an open socket attached, as a session holds it.
  struct Conn {
    std::unique_ptr<asio::ip::tcp::socket> socket;
    std::unique_ptr<ConnectionLimit::Slot> slot;
  };
  std::unique_ptr<Conn> connect() {
    auto slot = limit_->admit(ioc_.get_executor());
    if (!slot) return nullptr;
    auto c = std::make_unique<Conn>();
    c->socket = std::make_unique<asio::ip::tcp::socket>(ioc_);
    c->socket->open(asio::ip::tcp::v4());
    c->slot = std::move(slot);
    c->slot->attach(*c->socket);
    return c;
  }

  asio::io_context ioc_;
  std::shared_ptr<ConnectionLimit> limit_ = std::make_shared<ConnectionLimit>(3);
};

TEST_F(ConnectionLimitTest, FullOfBusyConnectionsRefusesAndFreesOnClose) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(connect());
  for (const auto& c : conns) ASSERT_NE(c, nullptr);
  EXPECT_EQ(connect(), nullptr);
  EXPECT_EQ(limit_->open(), 3u);

  conns.pop_back();  // a connection ends
  EXPECT_EQ(limit_->open(), 2u);
  EXPECT_NE(connect(), nullptr);
}

TEST_F(ConnectionLimitTest, IdleLongestIsReclaimedFirstAndOnlyIdleOnes) {
  auto a = connect(), b = connect(), c = connect();
  b->slot->beginIdle();
  a->slot->beginIdle();
  // c stays busy (a long poll, say).

  auto d = connect();  // takes b's slot: b went idle first
  ASSERT_NE(d, nullptr);
  ioc_.poll();
  EXPECT_FALSE(b->socket->is_open());
  EXPECT_TRUE(a->socket->is_open());
  EXPECT_FALSE(b->slot->endIdle()) << "a reclaimed connection must not serve its request";

  // a's request arrives: it is busy again, so nothing is left to reclaim.
  EXPECT_TRUE(a->slot->endIdle());
  EXPECT_EQ(connect(), nullptr);
  EXPECT_TRUE(c->socket->is_open());

  // A reclaimed connection ending does not free the slot it gave up.
  b.reset();
  EXPECT_EQ(limit_->open(), 3u);
  EXPECT_EQ(connect(), nullptr);
}

TEST_F(ConnectionLimitTest, ReclaimAfterTheConnectionEndedTouchesNoSocket) {
  auto a = connect(), b = connect(), c = connect();
  a->slot->beginIdle();
  auto d = connect();  // reclaims a; the close is posted, not yet run
  ASSERT_NE(d, nullptr);
  a.reset();    // the session ends first, its socket gone
  ioc_.poll();  // the posted close finds nothing to close (ASan would see a stale socket)
  EXPECT_EQ(limit_->open(), 3u);
}

// The operators' listener's limit: with nothing idle, the connection waiting longest on
// an unfinished head gives way; one handling its request never does. The public limit
// keeps its heads.
TEST(ConnectionLimitHeads, LongestWaitingHeadGivesWayWhereAsked) {
  for (const bool reclaimHeads : {true, false}) {
    SCOPED_TRACE(reclaimHeads ? "reclaiming heads" : "keeping heads");
    asio::io_context ioc;
    auto limit = std::make_shared<ConnectionLimit>(3, reclaimHeads);
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    std::vector<std::unique_ptr<ConnectionLimit::Slot>> slots;
    for (int i = 0; i < 3; ++i) {
      slots.push_back(limit->admit(ioc.get_executor()));
      ASSERT_NE(slots.back(), nullptr);
      sockets.push_back(std::make_unique<asio::ip::tcp::socket>(ioc));
      sockets.back()->open(asio::ip::tcp::v4());
      slots.back()->attach(*sockets.back());
    }
    ASSERT_TRUE(slots[0]->beginBusy());  // handling its request: never taken
    auto newcomer = limit->admit(ioc.get_executor());
    ioc.poll();
    EXPECT_EQ(newcomer != nullptr, reclaimHeads);
    EXPECT_TRUE(sockets[0]->is_open());
    EXPECT_EQ(sockets[1]->is_open(), !reclaimHeads) << "the longest waiting head";
    EXPECT_TRUE(sockets[2]->is_open());
    EXPECT_EQ(slots[1]->beginBusy(), !reclaimHeads) << "a reclaimed head must not be served";
  }
}

TEST(DefaultConnectionLimit, KeepsDescriptorsBackForTheServersOwnUse) {
  const struct {
    std::size_t descriptors;
    std::size_t limit;
  } cases[] = {{1024, 960}, {65536, 65472}, {100, 50}, {1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(kestosrv::http::defaultConnectionLimit(c.descriptors), c.limit) << c.descriptors;
  }
}

}  // namespace
