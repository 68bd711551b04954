// The three-step invitation between two clients that do not know each other's keys,
// through the real kestosrv binary and its own redis-server, each client sealing its
// requests with the library's envelope.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/test_client.hpp"

namespace kestotest {
namespace {

class InvitationThroughServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<KestosrvProcess>(KestosrvProcess::Options{});
    ASSERT_TRUE(server_->waitForPort()) << server_->output() << server_->errors();
    serverKey_ = TestClient::fetchServerKey(server_->port());
  }
  static void TearDownTestSuite() { server_.reset(); }

  static TestClient client() { return TestClient(server_->port(), serverKey_); }

  static std::unique_ptr<KestosrvProcess> server_;
  static std::string serverKey_;
};

std::unique_ptr<KestosrvProcess> InvitationThroughServerTest::server_;
std::string InvitationThroughServerTest::serverKey_;

TEST_F(InvitationThroughServerTest, InviteeFetchesAndAnswersInviterPullsTheAnswer) {
  const auto inviter = client();
  const auto invitee = client();

  // Step 1: the inviter deposits its payload behind a password.
  auto created = inviter.send(storeStep("inviter's card", 8, "open sesame", 60'000));
  ASSERT_TRUE(created) << created.error().what();
  const std::string code = created->invitation().shortcode();
  ASSERT_EQ(code.size(), 8u);
  EXPECT_GT(created->invitation().expiry(), 0);

  // Step 2, wrong password first: the client is told, the payload is not handed out.
  auto refused = invitee.send(fetchStep(code, "guess"));
  ASSERT_TRUE(refused) << refused.error().what();
  EXPECT_EQ(refused->invitation().payload(), "authentication failure");

  auto fetched = invitee.send(fetchStep(code, "open sesame"));
  ASSERT_TRUE(fetched) << fetched.error().what();
  EXPECT_EQ(fetched->invitation().payload(), "inviter's card");

  // Step 3: the invitee answers under a lookup key of the inviter's.
  const auto answer = answerStep("inviter-lookup", "invitee's card", 60'000, invitee.keys().Public);
  auto stored = invitee.send(answer);
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_GT(stored->invitation().expiry(), 0);

  // The inviter's next pull of that lookup key, finding no message, hands it over whole.
  auto pulled = inviter.send(pullRequest({"inviter-lookup"}));
  ASSERT_TRUE(pulled) << pulled.error().what();
  EXPECT_EQ(pulled->chat_size(), 0);
  ASSERT_TRUE(pulled->has_invitation());
  EXPECT_EQ(pulled->invitation().SerializeAsString(), answer.invitation().SerializeAsString());
  vevuzezu::PackedUserMessage inside;
  ASSERT_TRUE(inside.ParseFromString(pulled->invitation().payload()));
  EXPECT_EQ(inside.payload(), "invitee's card");
}

TEST_F(InvitationThroughServerTest, UnknownCodeIsExpiredForTheClient) {
  auto reply = client().send(fetchStep("no-such-code"));
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(reply->invitation().payload(), "invitation expired");
}

}  // namespace
}  // namespace kestotest
