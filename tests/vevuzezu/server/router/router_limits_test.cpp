// Request limits: a request with more lookup keys or messages than allowed, or a message
// larger than allowed, is refused whole with the limit code before any store command
// (not even the request counter moves); at the limit it is served as before.

#include <string>
#include <vector>

#include "tests/support/router_fixture.hpp"

namespace kestotest {
namespace {

using vevuzezu::ErrorCode;

class RouterLimitsTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    vevuzezu::server::RouterOptions options;
    options.limits = {.maxLookupKeys = 3, .maxMessages = 2, .maxMessageSize = 200};
    router_ = createRouter(kDefaultCap, options);
    ASSERT_NE(router_, nullptr);
  }
};

TEST_F(RouterLimitsTest, RequestBeyondALimitIsRefusedBeforeAnyStoreCommand) {
  // A payload of 180 bytes serializes to 188 with the destination: within 200.
  ASSERT_LE(messagesOfSize(1, 180)[0].ByteSizeLong(), 200u);
  ASSERT_GT(messagesOfSize(1, 200)[0].ByteSizeLong(), 200u);

  ToServerMessage tooManyKeys = pullRequest(lookupKeys(4));
  ToServerMessage tooManyMessages = storeRequest(messagesOfSize(3, 10));
  ToServerMessage tooLarge = storeRequest(messagesOfSize(1, 200));
  // A large message behind a small one: nothing of the request is stored.
  ToServerMessage secondTooLarge =
      storeRequest({userMessage("dest", "small"), messagesOfSize(1, 200)[0]});
  const struct {
    const char* name;
    const ToServerMessage& request;
    const char* text;
  } cases[] = {
      {"lookup keys", tooManyKeys, "request refused: 4 lookup keys (limit 3)"},
      {"messages", tooManyMessages, "request refused: 3 messages (limit 2)"},
      {"message size", tooLarge, "request refused: 209 bytes in one message (limit 200)"},
      {"second message size", secondTooLarge,
       "request refused: 209 bytes in one message (limit 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = route(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::limitExceeded);
    EXPECT_EQ(r.error().what(), c.text);
  }
  // The request counter is the first command of every routed request.
  EXPECT_EQ(counter("total"), 0);
  EXPECT_TRUE(zset("msg:dest").empty());
}

TEST_F(RouterLimitsTest, RequestAtTheLimitsIsServed) {
  auto stored = routeOk(storeRequest(messagesOfSize(2, 180)));
  EXPECT_EQ(stored.uuid_ack(), "req-1");
  auto keys = lookupKeys(2);
  keys.push_back("dest");
  auto pulled = routeOk(pullRequest(keys));
  EXPECT_EQ(pulled.chat_size(), 2);
  EXPECT_EQ(counter("total"), 2);
}

}  // namespace
}  // namespace kestotest
