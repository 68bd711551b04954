#include "vevuzezu/servercard/server_card.hpp"

#include <gtest/gtest.h>

namespace vevuzezu {
namespace {

ServerCard card(const std::string& url, const std::string& login, const std::string& password) {
  ServerCard sc = ServerFromUrl(url);
  sc.set_login(login);
  sc.set_password(password);
  return sc;
}

// Comparing serialized bytes also catches a member set beside the URL, which a check of the URL
// alone would miss.
TEST(ServerCard, FromUrlSetsOnlyUrl) {
  ServerCard expected;
  expected.set_url("https://relay.example:8080/msg");
  EXPECT_EQ(ServerFromUrl("https://relay.example:8080/msg").SerializeAsString(),
            expected.SerializeAsString());
}

TEST(ServerCard, Uid) {
  const struct {
    const char *url, *login, *password, *uid;
  } cases[] = {
      {"https://a", "", "", "https://a"},
      {"https://a", "bob", "", "bob:@https://a"},
      {"https://a", "", "pw", ":pw@https://a"},
      {"https://a", "bob", "pw", "bob:pw@https://a"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getUid(card(c.url, c.login, c.password)), c.uid) << c.uid;
  }
}

TEST(ServerCard, IsSameComparesLoginPasswordAndUrlOnly) {
  ServerCard base = card("https://a", "bob", "pw");
  base.set_name("Relay A");
  base.set_public_key("key-1");

  ServerCard otherName = base;
  otherName.set_name("Another name");
  otherName.set_public_key("key-2");
  otherName.set_description("d");
  otherName.set_signature("s");
  EXPECT_TRUE(IsSame(base, otherName));

  const struct {
    ServerCard other;
    bool same;
  } cases[] = {
      {card("https://a", "bob", "pw2"), false},
      {card("https://a", "bob", ""), false},
      {card("https://a", "bo", "pw"), false},
      {card("https://b", "bob", "pw"), false},
      // Identifiers are compared as text: the same text from other fields still matches.
      {card("bob:pw@https://a", "", ""), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSame(base, c.other), c.same) << getUid(c.other);
}

}  // namespace
}  // namespace vevuzezu
