// The video section, alone and through Route against a real redis-server: the call data
// comes back with our address and without credentials.

#include <google/protobuf/util/message_differencer.h>

#include "tests/support/router_fixture.hpp"
#include "vevuzezu/server/videoserver/videoserver.hpp"

namespace kestotest {
namespace {

using google::protobuf::util::MessageDifferencer;
using vevuzezu::VideoData;

VideoData callData() {
  VideoData vd;
  vd.set_url("https://client-chosen.example/room");
  vd.set_room("the room");
  vd.set_duration(60);
  for (const char* user : {"alice", "bob"}) {
    auto* c = vd.add_credentials();
    c->set_username(user);
    c->set_shared_key("key");
    c->set_token("token");
  }
  vd.add_media_query("(min-width: 640px)");
  return vd;
}

// The call data is changed in place, and what comes back is that changed data: our
// address, no credentials, everything else as the client sent it.
TEST(VideoServer, UpdateVideoDataPutsOurAddressAndDropsCredentials) {
  for (const char* url : {"", "https://video.example:8443/"}) {
    SCOPED_TRACE(url);
    vevuzezu::server::VideoServer settings{url, "api key", "api secret"};
    VideoData expected;
    expected.set_url(url);
    expected.set_room("the room");
    expected.set_duration(60);
    expected.add_media_query("(min-width: 640px)");

    VideoData vd = callData();
    auto r = settings.UpdateVideoData(&vd);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(MessageDifferencer::Equals(vd, expected)) << vd.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(**r, expected)) << (*r)->DebugString();
  }
}

using VideoSectionTest = SectionTest;

TEST_F(VideoSectionTest, VideoAnswerCarriesTheServersAddressAndNoCredentials) {
  for (const char* url : {"", "https://video.example:8443/"}) {
    SCOPED_TRACE(url);
    identity_.VideoServer.Url = url;
    ToServerMessage req;
    req.set_uuid("video-uuid");
    *req.mutable_video_data() = callData();
    auto r = routeOk(req);
    ASSERT_TRUE(r.has_video_data());
    VideoData expected = callData();
    expected.set_url(url);
    expected.clear_credentials();
    EXPECT_TRUE(MessageDifferencer::Equals(r.video_data(), expected))
        << r.video_data().DebugString();
    EXPECT_EQ(r.uuid_ack(), "video-uuid");
  }
  EXPECT_EQ(counter("video"), 2);
}

// A refused counter stops the handler before it does anything.
TEST_F(VideoSectionTest, RefusedCounterIsAnError) {
  ToServerMessage video;
  video.set_uuid("v");
  *video.mutable_video_data() = callData();
  auto r = routeReaching({"statistics:messages:total"}, video);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what().rfind("NOPERM", 0), 0u) << r.error().what();
  EXPECT_EQ(counter("video"), 0);
}

}  // namespace
}  // namespace kestotest
