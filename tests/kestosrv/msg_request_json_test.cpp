// The debug rendering of requests and responses: names, dropped empty members, 64-bit
// numbers, base64, escaping, and secrets left out at any depth; and the one list of secret
// members that both the rendering and the nested-forwarding queue use.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestosrv/handlers/request_json.hpp"
#include "vevuzezu/messages.pb.h"
#include "vevuzezu/secret_members.hpp"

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
  auto* video = req.mutable_video_data();
  video->set_room("room");
  auto* credential = video->add_credentials();
  credential->set_username("me");
  credential->set_shared_key("shared-secret");
  credential->set_token("token-secret");
  // A client's login credentials and video credentials are left out whole.
  EXPECT_EQ(
      renderMessageJson(req),
      R"({"known_servers":[{"name":"srv"}],"matriochka_message":{"next":{"url":"http://next"}},)"
      R"("invitation":{"shortcode":"ABC"},"video_data":{"room":"room"}})");

  vevuzezu::FromServerMessage res;
  auto* contact = res.add_contact_card();
  contact->set_name("bob");
  contact->set_symetric_key("sym-secret");
  contact->set_dr_root_key("root-secret");
  contact->add_pull_servers()->set_password("deep-secret");
  EXPECT_EQ(renderMessageJson(res), R"({"contact_card":[{"name":"bob","pull_servers":[{}]}]})");
}

namespace pb = google::protobuf;

// The oracle: every member of the schema that holds a secret, as "Message.member".
const std::set<std::string> kKnownSecrets = {
    "Invitation.password",         "Credentials.password",  "Credentials.private_key",
    "ToServerMessage.credentials", "ServerCard.password",   "ContactCard.symetric_key",
    "ContactCard.dr_root_key",     "VideoData.credentials", "VideoCredential.shared_key",
    "VideoCredential.token",
};

// Whether a member's name says it holds a secret.
bool nameMarksSecret(std::string_view name) {
  for (std::string_view word : {"password", "passphrase", "secret", "private", "token",
                                "credential", "symetric", "symmetric", "shared_key", "root_key"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string memberName(const pb::FieldDescriptor& f) {
  return std::string(f.containing_type()->name()) + "." + std::string(f.name());
}

// Every member of every message of the schema.
std::vector<const pb::FieldDescriptor*> schemaMembers() {
  std::vector<const pb::FieldDescriptor*> out;
  std::deque<const pb::Descriptor*> todo;
  const pb::FileDescriptor* file = vevuzezu::ToServerMessage::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
  while (!todo.empty()) {
    const pb::Descriptor* d = todo.front();
    todo.pop_front();
    for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
    for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i));
  }
  return out;
}

constexpr std::string_view kMarker = "secret-value";
constexpr std::string_view kShown = "shown-value";

// Sets every string member of `m` to kShown, and `secret` (a member of m's type, or null)
// to kMarker: a string as it is, a message with all its string members so.
void fill(pb::Message& m, const pb::FieldDescriptor* secret) {
  const pb::Reflection& r = *m.GetReflection();
  const pb::Descriptor& d = *m.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    const bool isIt = f == secret;
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      const std::string value(isIt ? kMarker : kShown);
      if (f->is_repeated()) {
        r.AddString(&m, f, value);
      } else {
        r.SetString(&m, f, value);
      }
    } else if (isIt && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      pb::Message* inner = f->is_repeated() ? r.AddMessage(&m, f) : r.MutableMessage(&m, f);
      const pb::Descriptor& id = *inner->GetDescriptor();
      for (int j = 0; j < id.field_count(); ++j) {
        const pb::FieldDescriptor* g = id.field(j);
        if (g->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) continue;
        if (g->is_repeated()) {
          inner->GetReflection()->AddString(inner, g, std::string(kMarker));
        } else {
          inner->GetReflection()->SetString(inner, g, std::string(kMarker));
        }
      }
    }
  }
}

// The shortest way from `root` to a message of type `holder` through members that are not
// secret themselves; empty when there is none (or holder is root).
std::vector<const pb::FieldDescriptor*> pathTo(const pb::Descriptor* root,
                                               const pb::Descriptor* holder) {
  std::map<const pb::Descriptor*, std::vector<const pb::FieldDescriptor*>> paths{{root, {}}};
  std::deque<const pb::Descriptor*> todo{root};
  while (!todo.empty()) {
    const pb::Descriptor* d = todo.front();
    todo.pop_front();
    if (d == holder) return paths[d];
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || nameMarksSecret(f->name()) ||
          kKnownSecrets.contains(memberName(*f)) || paths.contains(f->message_type())) {
        continue;
      }
      auto p = paths[d];
      p.push_back(f);
      paths[f->message_type()] = std::move(p);
      todo.push_back(f->message_type());
    }
  }
  return {};
}

// A message of type `root` holding, at the end of `path`, `holder` filled around `secret`.
std::unique_ptr<pb::Message> built(const pb::Descriptor* root,
                                   const std::vector<const pb::FieldDescriptor*>& path,
                                   const pb::FieldDescriptor* secret) {
  std::unique_ptr<pb::Message> top(
      pb::MessageFactory::generated_factory()->GetPrototype(root)->New());
  pb::Message* at = top.get();
  for (const pb::FieldDescriptor* f : path) {
    const pb::Reflection& r = *at->GetReflection();
    at = f->is_repeated() ? r.AddMessage(at, f) : r.MutableMessage(at, f);
  }
  fill(*at, secret);
  return top;
}

// The schema decides what counts: a member whose name marks a secret must be in the one
// list, so a new one cannot be forgotten; the literal list above is the oracle.
TEST(SecretMembersTest, TheSchemaNamesExactlyTheKnownSecrets) {
  std::set<std::string> marked;
  for (const pb::FieldDescriptor* f : schemaMembers()) {
    if (nameMarksSecret(f->name())) marked.insert(memberName(*f));
  }
  EXPECT_EQ(marked, kKnownSecrets);
}

// Every secret member, alone in its message and nested in a request or a response as deep
// as the schema puts it, is left out of the debug rendering and of what is queued for
// nested forwarding, while the members beside it stay.
TEST(SecretMembersTest, EverySecretMemberIsLeftOutOfTheRenderingAndTheQueue) {
  std::set<std::string> all = kKnownSecrets;
  std::map<std::string, const pb::FieldDescriptor*> byName;
  for (const pb::FieldDescriptor* f : schemaMembers()) {
    byName[memberName(*f)] = f;
    if (nameMarksSecret(f->name())) all.insert(memberName(*f));
  }
  for (const std::string& name : all) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.contains(name)) << "not a member of the schema";
    const pb::FieldDescriptor* secret = byName[name];
    const pb::Descriptor* holder = secret->containing_type();
    struct Placement {
      const pb::Descriptor* root;
      std::vector<const pb::FieldDescriptor*> path;
    };
    std::vector<Placement> placements{{holder, {}}};
    for (const pb::Descriptor* root :
         {vevuzezu::ToServerMessage::descriptor(), vevuzezu::FromServerMessage::descriptor()}) {
      if (root == holder) continue;
      if (auto path = pathTo(root, holder); !path.empty()) placements.push_back({root, path});
    }
    for (const auto& at : placements) {
      SCOPED_TRACE(std::string("in ") + std::string(at.root->name()) + " at depth " +
                   std::to_string(at.path.size()));
      const auto m = built(at.root, at.path, secret);
      const std::string text = renderMessageJson(*m);
      EXPECT_EQ(text.find(kMarker), std::string::npos) << text;
      EXPECT_EQ(text.find("\"" + std::string(secret->name()) + "\":"), std::string::npos) << text;
      EXPECT_NE(text.find(kShown), std::string::npos) << text;

      std::unique_ptr<pb::Message> kept(m->New());
      kept->CopyFrom(*m);
      vevuzezu::removeSecretMembers(*kept);
      const std::string bytes = kept->SerializeAsString();
      EXPECT_EQ(bytes.find(kMarker), std::string::npos) << kept->DebugString();
      EXPECT_NE(bytes.find(kShown), std::string::npos) << kept->DebugString();
    }
  }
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
