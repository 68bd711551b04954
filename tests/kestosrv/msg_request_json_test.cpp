// The debug rendering of requests and responses: names, dropped empty members, 64-bit
// numbers, base64, escaping, and secrets left out at any depth.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "kestosrv/handlers/request_json.hpp"
#include "vevuzezu/messages.pb.h"

namespace {

using kestosrv::handlers::renderMessageJson;

TEST(MsgRequestJsonTest, RendersSchemaNamesInFieldOrderAndDropsEmptyMembers) {
  const struct {
    const char* name;
    std::function<vevuzezu::ToServerMessage()> build;
    const char* json;
  } cases[] = {
      {"empty request", [] { return vevuzezu::ToServerMessage(); }, "{}"},
      {"field order, not setting order",
       [] {
         vevuzezu::ToServerMessage m;
         m.set_timeout(9'007'199'254'740'993);  // beyond a double's exact integers
         m.set_uuid("u");
         m.set_from("key");
         return m;
       },
       R"({"from":"key","uuid":"u","timeout":9007199254740993})"},
      {"snake case, repeated and nested, zeros dropped",
       [] {
         vevuzezu::ToServerMessage m;
         auto* pull = m.add_pull_request();
         pull->set_lookup_key("k");
         pull->set_delivery_request(false);
         pull->set_send_timestamp(-1);
         auto* msg = m.add_messages();
         msg->set_destination("d");
         msg->add_server_timestamp(1'700'000'000);
         msg->add_server_timestamp(0);
         return m;
       },
       R"({"pull_request":[{"lookup_key":"k","send_timestamp":-1}],)"
       R"("messages":[{"destination":"d","server_timestamp":[1700000000,0]}]})"},
      {"bytes as standard base64",
       [] {
         vevuzezu::ToServerMessage m;
         m.set_payload(std::string("\xfb\xff\x00", 3));
         return m;
       },
       R"({"payload":"+/8A"})"},
      {"present empty sub-message",
       [] {
         vevuzezu::ToServerMessage m;
         m.mutable_video_data();
         return m;
       },
       R"({"video_data":{}})"},
      {"html characters escaped",
       [] {
         vevuzezu::ToServerMessage m;
         m.set_type("<a href=\"x\">&</a>\n");
         return m;
       },
       R"({"type":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = renderMessageJson(c.build());
    EXPECT_EQ(text, c.json);
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

TEST(MsgRequestJsonTest, SecretsAreLeftOutAtAnyDepth) {
  vevuzezu::ToServerMessage req;
  req.mutable_invitation()->set_password("inv-secret");
  req.mutable_invitation()->set_shortcode("ABC");
  req.mutable_credentials()->set_password("cred-secret");
  req.mutable_credentials()->set_private_key("pk-secret");
  req.mutable_credentials()->set_login("me");
  auto* hop = req.mutable_matriochka_message()->mutable_next();
  hop->set_url("http://next");
  auto* card = req.add_known_servers();
  card->set_password("card-secret");
  card->set_name("srv");
  EXPECT_EQ(
      renderMessageJson(req),
      R"({"known_servers":[{"name":"srv"}],"matriochka_message":{"next":{"url":"http://next"}},)"
      R"("invitation":{"shortcode":"ABC"},"credentials":{"login":"me"}})");

  vevuzezu::FromServerMessage res;
  auto* contact = res.add_contact_card();
  contact->set_name("bob");
  contact->set_symetric_key("sym-secret");
  contact->set_dr_root_key("root-secret");
  contact->add_pull_servers()->set_password("deep-secret");
  EXPECT_EQ(renderMessageJson(res), R"({"contact_card":[{"name":"bob","pull_servers":[{}]}]})");
}

TEST(MsgRequestJsonTest, AbsentResponseIsNull) {
  EXPECT_EQ(renderMessageJson(static_cast<const vevuzezu::FromServerMessage*>(nullptr)), "null");
  vevuzezu::FromServerMessage res;
  res.set_uuid_ack("a");
  EXPECT_EQ(renderMessageJson(&res), R"({"uuid_ack":"a"})");
}

}  // namespace

// A request near the plaintext bound must not render to a debug line several times its
// size: the rendering stops at its own bound and says so.
TEST(MsgRequestJsonTest, RenderingStopsAtItsBound) {
  vevuzezu::ToServerMessage big;
  big.set_from("key");
  for (int i = 0; i < 1000; ++i) {
    auto* msg = big.add_messages();
    msg->set_destination("d");
    msg->set_payload(std::string(1000, 'p'));  // bytes: rendered as base64
  }
  const struct {
    const char* name;
    size_t bound;
    const char* prefix;  // what the rendering starts with
  } cases[] = {
      {"cut inside the first payload", 60, R"({"from":"key","messages":[{"destination":"d",)"},
      {"cut after some messages", 5000, R"({"from":"key","messages":[{"destination":"d",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = renderMessageJson(big, c.bound);
    ASSERT_TRUE(out.ends_with(kestosrv::handlers::kRenderingCut));
    EXPECT_TRUE(out.starts_with(c.prefix));
    // The bound, plus a member name and the closing of what was open when it was reached.
    EXPECT_LE(out.size(), c.bound + kestosrv::handlers::kRenderingCut.size() + 32);
  }
  // Within the bound nothing is cut: the text is the whole JSON.
  vevuzezu::ToServerMessage small;
  small.set_from("key");
  EXPECT_EQ(renderMessageJson(small, 64), R"({"from":"key"})");
  EXPECT_EQ(renderMessageJson(small, 14), R"({"from":"key"})");
}
