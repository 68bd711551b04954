// The request envelope: what ProcessInbound accepts and refuses, what it writes to
// standard output, and the envelope ProcessOutbound seals.

#include "vevuzezu/server/identity/identity.hpp"

#include <gtest/gtest.h>

#include "tests/support/openpgp_tools.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

namespace vevuzezu::server {
namespace {

using kesto::test::generateKey;
using kesto::test::TestKey;

struct Keys {
  TestKey server = generateKey();
  TestKey client = generateKey();
  TestKey other = generateKey();
};

const Keys& keys() {
  static const Keys k;
  return k;
}

Identity makeIdentity() {
  Identity id;
  id.ServerName = "test server";
  id.ServerKp.Public = keys().server.publicText;
  id.ServerKp.Private = keys().server.secretText;
  return id;
}

// A request body as a client builds it: `request` sealed for `recipient`, signed by
// `signer`, with `envelopeFrom` in the envelope.
std::string sealRequest(const ToServerMessage& request, const TestKey& recipient,
                        const TestKey& signer, const std::string& envelopeFrom) {
  std::string plain;
  request.SerializeToString(&plain);
  auto sealed = AsymEncryptAndSign(recipient.publicText, signer.secretText, plain);
  EXPECT_TRUE(sealed.ok()) << sealed.error().what();
  PackedServerMessage packed;
  packed.set_from(envelopeFrom);
  packed.set_payload(sealed->Data);
  packed.set_signature(sealed->Signature);
  std::string body;
  packed.SerializeToString(&body);
  return body;
}

ToServerMessage requestFrom(const std::string& from) {
  ToServerMessage r;
  r.set_from(from);
  r.set_uuid("req-1");
  r.add_pull_request()->set_lookup_key("lk");
  return r;
}

struct Outcome {
  Result<ToServerMessage> result;
  std::string stdoutText;
};

Outcome inbound(const Identity& id, const std::string& body) {
  testing::internal::CaptureStdout();
  auto r = id.ProcessInbound(body);
  Result<ToServerMessage> request =
      r ? Result<ToServerMessage>(std::move(r->message)) : Result<ToServerMessage>(r.error());
  return {std::move(request), testing::internal::GetCapturedStdout()};
}

TEST(Identity, InboundThenOutboundRoundTrip) {
  const Identity id = makeIdentity();
  const auto& k = keys();
  auto in = inbound(
      id, sealRequest(requestFrom(k.client.publicText), k.server, k.client, k.client.publicText));
  ASSERT_TRUE(in.result.ok()) << in.result.error().what();
  EXPECT_EQ(in.result->uuid(), "req-1");
  ASSERT_EQ(in.result->pull_request_size(), 1);
  EXPECT_EQ(in.stdoutText, "");

  FromServerMessage response;
  response.set_uuid_ack(in.result->uuid());
  auto body = id.ProcessOutbound(in.result->from(), response);
  ASSERT_TRUE(body.ok()) << body.error().what();
  PackedServerMessage packed;
  ASSERT_TRUE(packed.ParseFromString(*body));
  EXPECT_EQ(packed.from(), k.server.publicText);  // character for character
  auto plain =
      AsymDecryptAndCheck(k.client.secretText, packed.from(), packed.payload(), packed.signature());
  ASSERT_TRUE(plain.ok()) << plain.error().what();
  FromServerMessage back;
  ASSERT_TRUE(back.ParseFromString(*plain));
  EXPECT_EQ(back.uuid_ack(), "req-1");
}

TEST(Identity, EmptyResponseTravelsAsZeroOctets) {
  const Identity id = makeIdentity();
  auto body = id.ProcessOutbound(keys().client.publicText, FromServerMessage());
  ASSERT_TRUE(body.ok()) << body.error().what();
  PackedServerMessage packed;
  ASSERT_TRUE(packed.ParseFromString(*body));
  auto plain = AsymDecryptAndCheck(keys().client.secretText, packed.from(), packed.payload(),
                                   packed.signature());
  ASSERT_TRUE(plain.ok()) << plain.error().what();
  EXPECT_EQ(*plain, "");
}

TEST(Identity, InboundRefusals) {
  const Identity id = makeIdentity();
  const auto& k = keys();
  const std::string checkFailed =
      "Message decryption and sign failed: openpgp: unable to check message signature";
  const std::string refused =
      "request refused: its from names another key than the one that signed it";
  struct Case {
    const char* name;
    std::string body;
    std::string error;       // the returned text (prefix)
    std::string stdoutText;  // what standard output receives
  } cases[] = {
      {"signed by another key than the envelope's",
       sealRequest(requestFrom(k.client.publicText), k.server, k.other, k.client.publicText),
       checkFailed, checkFailed + "\n"},
      {"encrypted to another key than the server's",
       sealRequest(requestFrom(k.client.publicText), k.other, k.client, k.client.publicText),
       "Message decryption and sign failed: openpgp: unable to decrypt message",
       "Message decryption and sign failed: openpgp: unable to decrypt message\n"},
      {"envelope key text outside the base64 alphabet",
       sealRequest(requestFrom(k.client.publicText), k.server, k.client, "not*base64"),
       "Message decryption and sign b64 failed: ", "Message decryption and sign b64 failed: "},
      {"reply key of another party than the signer",
       sealRequest(requestFrom(k.other.publicText), k.server, k.client, k.client.publicText),
       refused, refused + "\n"},
      {"reply key that is no key",
       sealRequest(requestFrom("Zm9v"), k.server, k.client, k.client.publicText), refused,
       refused + "\n"},
      {"not an envelope", std::string("\xff\xff\xff", 3), "unable to parse PackedServerMessage",
       ""},
      {"empty body: an envelope without key", "",
       "Message decryption and sign failed: openpgp: unable to parse public key: ",
       "Message decryption and sign failed: openpgp: unable to parse public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = inbound(id, c.body);
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().what().substr(0, c.error.size()), c.error)
        << out.result.error().what();
    EXPECT_EQ(out.stdoutText.substr(0, c.stdoutText.size()), c.stdoutText);
    if (c.stdoutText.empty()) {
      EXPECT_EQ(out.stdoutText, "");
    }
  }
}

TEST(Identity, ReplyKeyMayBeAnotherTextOfTheSignersKey) {
  const Identity id = makeIdentity();
  const auto& k = keys();
  struct Case {
    const char* name;
    std::string replyKey;
  } cases[] = {
      {"empty", ""},
      {"the same text", k.client.publicText},
      {"the secret key's text", k.client.secretText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out =
        inbound(id, sealRequest(requestFrom(c.replyKey), k.server, k.client, k.client.publicText));
    ASSERT_TRUE(out.result.ok()) << out.result.error().what();
    EXPECT_EQ(out.stdoutText, "");
  }
}

// The client's key with its encryption subkey and binding signature `copies` times.
std::string repeatedSubkey(int copies) {
  auto packets = openpgp::readPackets(keys().client.publicOctets);
  EXPECT_TRUE(packets.ok());
  EXPECT_EQ(packets->size(), 5u);
  std::string key;
  for (size_t i = 0; i < 3; ++i) key.append((*packets)[i].raw);
  for (int i = 0; i < copies; ++i) {
    key.append((*packets)[3].raw);
    key.append((*packets)[4].raw);
  }
  return encodeKeyText(key);
}

// A key beyond its bounds is refused before its signatures are verified: the requests
// below are signed by another key than the envelope names, which the signature check
// would refuse otherwise, with another text.
TEST(Identity, KeysBeyondTheirBoundsAreRefusedBeforeAnySignatureWork) {
  const auto& k = keys();
  const std::string five = repeatedSubkey(5);
  const struct {
    const char* name;
    std::string body;
    size_t keyTextLimit;
    std::string error;
  } cases[] = {
      {"signer's key with five subkeys", sealRequest(requestFrom(five), k.server, k.other, five),
       kDefaultKeyTextLimit, "request refused: key beyond its bounds: subkeys 5, at most 4"},
      {"signer's key text one octet over the limit",
       sealRequest(requestFrom(k.client.publicText), k.server, k.other, k.client.publicText),
       k.client.publicText.size() - 1, "request refused: key beyond its bounds: key text octets"},
      {"reply key with five subkeys, the signer's key as it is",
       sealRequest(requestFrom(five), k.server, k.client, k.client.publicText),
       kDefaultKeyTextLimit, "request refused: key beyond its bounds: subkeys 5, at most 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id = makeIdentity();
    id.setKeyTextLimit(c.keyTextLimit);
    testing::internal::CaptureStdout();
    auto r = id.ProcessInbound(c.body);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::limitExceeded);
    EXPECT_EQ(r.error().what().substr(0, c.error.size()), c.error) << r.error().what();
    EXPECT_EQ(printed, r.error().what() + "\n");
  }

  // At the bounds, and at the limit, the key is taken.
  Identity id = makeIdentity();
  id.setKeyTextLimit(repeatedSubkey(4).size());
  auto out = inbound(
      id, sealRequest(requestFrom(repeatedSubkey(4)), k.server, k.client, repeatedSubkey(4)));
  EXPECT_TRUE(out.result.ok()) << out.result.error().what();
}

TEST(Identity, OutboundToEmptyKeyFailsAndIsPrinted) {
  const Identity id = makeIdentity();
  testing::internal::CaptureStdout();
  auto body = id.ProcessOutbound("", FromServerMessage());
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().what().rfind("Message encryption failed: ", 0), 0u);
  EXPECT_EQ(printed, body.error().what() + "\n");
}

}  // namespace
}  // namespace vevuzezu::server
