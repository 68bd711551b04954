// The nested-forwarding section through Route against a real redis-server: nested
// requests are queued in "mtk" whole but for their secret members, each acknowledged only
// once it is there.

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <thread>

#include "tests/support/router_fixture.hpp"
#include "vevuzezu/secret_members.hpp"

namespace kestotest {
namespace {

using google::protobuf::util::MessageDifferencer;
using vevuzezu::VideoData;

// Call data with credentials, a secret member the queued copy leaves out.
VideoData callData() {
  VideoData vd;
  vd.set_room("the room");
  vd.add_credentials()->set_token("token");
  return vd;
}

class ForwardingTest : public SectionTest {
 protected:
  Members queued() { return zset("mtk"); }
  static ToServerMessage nestedRequest() {
    ToServerMessage req;
    req.set_from("client-key");
    req.set_uuid("nested-1");
    auto* m = req.mutable_matriochka_message();
    m->GetReflection()->MutableUnknownFields(m)->AddVarint(900, 7);
    return req;
  }
};

TEST_F(ForwardingTest, NestedRequestIsQueuedWholeAtItsArrivalSecond) {
  auto req = nestedRequest();
  *req.mutable_video_data() = callData();
  auto* m = req.add_messages();
  m->set_destination("K");
  m->set_payload("stored all the same");

  const auto before = nowSeconds();
  auto r = routeOk(req);
  const auto after = nowSeconds();
  EXPECT_EQ(r.uuid_ack(), "nested-1");
  EXPECT_FALSE(r.has_video_data());  // the later section's response replaced the video one

  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  ToServerMessage stored;
  ASSERT_TRUE(stored.ParseFromString(q[0].first));
  ToServerMessage expected = req;
  expected.mutable_video_data()->clear_credentials();  // a secret member, at any depth
  EXPECT_EQ(stored.SerializeAsString(), expected.SerializeAsString());  // unknown fields kept
  EXPECT_GE(std::stoll(q[0].second), before);
  EXPECT_LE(std::stoll(q[0].second), after);
  EXPECT_EQ(counter("matriochka"), 1);
  EXPECT_EQ(counter("video"), 1);
  EXPECT_EQ(redis().command({"ZCARD", "msg:K"}).integer(), 1);
}

// The queue held the whole decrypted request, so a password or credentials sent along sat
// in the store in the clear. Now every secret member is gone from the queued copy, and
// everything else is there as sent.
TEST_F(ForwardingTest, SecretMembersAreNotQueued) {
  auto req = nestedRequest();
  req.mutable_invitation()->set_password("pw-invitation");
  req.mutable_invitation()->set_payload("invitation payload");
  auto* creds = req.mutable_credentials();
  creds->set_login("alice");
  creds->set_password("pw-login");
  creds->set_private_key("secret-key-text");
  auto* card = req.add_known_servers();
  card->set_name("other server");
  card->set_password("pw-server");
  *req.mutable_video_data() = callData();
  routeOk(req);

  // What the queue must hold, built by hand.
  auto expected = nestedRequest();
  expected.mutable_invitation()->set_payload("invitation payload");
  expected.add_known_servers()->set_name("other server");
  *expected.mutable_video_data() = callData();
  expected.mutable_video_data()->clear_credentials();

  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  ToServerMessage stored;
  ASSERT_TRUE(stored.ParseFromString(q[0].first));
  EXPECT_EQ(stored.SerializeAsString(), expected.SerializeAsString()) << stored.DebugString();
  for (const char* secret : {"pw-invitation", "pw-login", "secret-key-text", "pw-server"}) {
    EXPECT_EQ(q[0].first.find(secret), std::string::npos) << secret;
  }
}

TEST(SecretMembers, RemovedAtAnyDepthOfAnyMessage) {
  vevuzezu::FromServerMessage m;
  m.set_uuid_ack("kept");
  for (int i = 0; i < 2; ++i) {
    auto* card = m.add_contact_card();
    card->set_name("card");
    card->set_symetric_key("sym");
    card->set_dr_root_key("root");
    card->set_dr_public_key("kept public");
    auto* server = card->add_pull_servers();
    server->set_url("https://kept.example");
    server->set_password("pw");
  }
  m.mutable_video_data()->set_room("room");
  m.mutable_video_data()->add_credentials()->set_token("t");

  vevuzezu::FromServerMessage expected;
  expected.set_uuid_ack("kept");
  for (int i = 0; i < 2; ++i) {
    auto* card = expected.add_contact_card();
    card->set_name("card");
    card->set_dr_public_key("kept public");
    card->add_pull_servers()->set_url("https://kept.example");
  }
  expected.mutable_video_data()->set_room("room");

  vevuzezu::removeSecretMembers(m);
  EXPECT_TRUE(MessageDifferencer::Equals(m, expected)) << m.DebugString();
}

TEST_F(ForwardingTest, SameRequestAgainOnlyMovesToTheLaterSecond) {
  const auto req = nestedRequest();
  routeOk(req);
  routeOk(req);
  ASSERT_EQ(queued().size(), 1u);
  const auto first = std::stoll(queued()[0].second);
  // Into the next second.
  while (nowSeconds() <= first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  routeOk(req);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_GT(std::stoll(q[0].second), first);
  EXPECT_EQ(counter("matriochka"), 3);
}

// The queue keeps its newest maxForwardQueue requests: each one beyond pushes out the
// oldest (lowest arrival second, then byte order), which used to stay for good.
TEST_F(ForwardingTest, QueueKeepsItsNewestRequestsUpToItsBound) {
  auto options = roomyOptions();
  options.bounds.maxForwardQueue = 3;
  router_ = createRouter(kDefaultCap, options);
  ASSERT_NE(router_, nullptr);
  // Two queued earlier, older than anything this test sends.
  const auto now = nowSeconds();
  redis().command(
      {"ZADD", "mtk", std::to_string(now - 100), "oldest", std::to_string(now - 50), "older"});
  for (const char* uuid : {"n1", "n2", "n3"}) {
    auto req = nestedRequest();
    req.set_uuid(uuid);
    EXPECT_EQ(routeOk(req).uuid_ack(), uuid);
    EXPECT_LE(queued().size(), 3u);
  }
  const auto q = queued();
  ASSERT_EQ(q.size(), 3u);
  for (const auto& [member, score] : q) {
    ToServerMessage stored;
    ASSERT_TRUE(stored.ParseFromString(member));
    EXPECT_EQ(stored.uuid().substr(0, 1), "n");
  }
}

// A refused counter stops the handler before it does anything; a refused queue write is
// an error, not an acknowledgement.
TEST_F(ForwardingTest, RefusedStoreCommandsAreErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> reachable;
    std::string errorPrefix;
  };
  const std::vector<Case> cases = {
      {"counter", {"statistics:messages:total"}, "NOPERM"},
      {"queue", {"statistics:*"}, "failed to queue matriochka request: NOPERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = routeReaching(c.reachable, nestedRequest());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), vevuzezu::ErrorCode::unavailable) << r.error().what();
    EXPECT_EQ(r.error().what().rfind(c.errorPrefix, 0), 0u) << r.error().what();
  }
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(counter("matriochka"), 1);  // the queue case got past its counter
}

}  // namespace
}  // namespace kestotest
