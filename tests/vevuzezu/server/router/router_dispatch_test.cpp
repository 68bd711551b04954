// Route's dispatch: the counters, the order of the sections and their log lines, the
// three outcomes, and the start-up write of NewRedisRouter.

#include <boost/asio/io_context.hpp>
#include <ctime>

#include "tests/support/router_fixture.hpp"

namespace kestotest {
namespace {

TEST_F(RouterTest, StartUpWritesTheStartTimeInUtc) {
  auto start = redis().command({"GET", "statistics:start"});
  ASSERT_TRUE(start.isBulk());
  // std::regex is avoided: GCC 12 warns inside it under the sanitizers.
  const std::string& text = start.str();
  ASSERT_EQ(text.size(), 20u) << text;
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  ASSERT_NE(end, nullptr) << text;
  EXPECT_EQ(*end, '\0') << text;
  const auto written = timegm(&tm);
  EXPECT_NEAR(static_cast<double>(written), static_cast<double>(std::time(nullptr)), 5);
}

// Start-up stops with this text; the code tells the store's failure from a refusal.
TEST_F(RouterTest, StartUpFailsWithoutAStore) {
  asio::io_context io;
  auto made =
      vevuzezu::server::RedisRouter::createBlocking(io, identity_, "127.0.0.1:1", "", 0, 86400);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code(), vevuzezu::ErrorCode::unavailable);
  EXPECT_EQ(made.error().what(), "cannot connect to redis at 127.0.0.1:1: Connection refused");
}

TEST_F(RouterTest, RequestWithoutSectionsHasNoResponseButCounts) {
  ToServerMessage empty;
  empty.set_timeout(30);
  empty.set_uuid("u");
  auto r = route(empty);
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(counter("total"), 1);
  EXPECT_TRUE(capture_->take().empty());
}

TEST_F(RouterTest, SectionsRunInOrderAndTheLastOneAnswers) {
  auto req = storeRequest({userMessage("K", "m")});
  req.add_pull_request()->set_lookup_key("K");
  req.mutable_video_data();
  req.mutable_matriochka_message();
  req.mutable_invitation();
  auto r = routeOk(req);
  EXPECT_EQ(r.uuid_ack(), "");          // not the store's acknowledgement
  EXPECT_EQ(r.chat_size(), 0);          // not the pull's messages...
  EXPECT_EQ(zset("msg:K").size(), 1u);  // ...which stay stored
  EXPECT_EQ(counter("total"), 1);
  EXPECT_EQ(counter("usermessages"), 1);
  EXPECT_EQ(counter("messagelookups"), 1);

  const char* order[] = {"storing message", "checking for messages", "handling video",
                         "handling matriochka", "handling invitation"};
  auto lines = capture_->take();
  ASSERT_EQ(lines.size(), std::size(order));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(std::string("\"message\":\"") + order[i] + "\""), std::string::npos)
        << lines[i];
    EXPECT_NE(lines[i].find("\"level\":\"info\""), std::string::npos) << lines[i];
  }
}

TEST_F(RouterTest, LongPollIsLogged) {
  routeOk(pullRequest({"K"}, 1));
  auto lines = capture_->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("long poll, subscribing for messages"), std::string::npos);
}

// With the store gone, a request fails and acknowledges nothing; when it is back the
// client reconnects on its own.
TEST_F(RouterTest, StoreDownFailsTheRequest) {
  redis().stop();
  auto r = route(storeRequest({userMessage("K", "m")}));
  EXPECT_FALSE(r.ok());
  auto p = route(pullRequest({"K"}, 5));
  EXPECT_FALSE(p.ok());
  redis().start();
  auto again = routeOk(storeRequest({userMessage("K", "m")}, "S", "after"));
  EXPECT_EQ(again.uuid_ack(), "after");
}

}  // namespace
}  // namespace kestotest
