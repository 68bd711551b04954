// The request envelope: what ProcessInbound accepts and refuses, and the envelope
// ProcessOutbound seals.

#include "vevuzezu/server/identity/identity.hpp"

#include <gtest/gtest.h>

#include "tests/support/openpgp_tools.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"
#include "vevuzezu/metrics/envelope_metrics.hpp"
#include "vevuzezu/server/identity/envelope_screen.hpp"

namespace vevuzezu::server {
namespace {

using kesto::test::generateKey;
using kesto::test::TestKey;

// Key pairs for both ends, and one for a party that is neither, used to build mismatched
// envelopes.
struct Keys {
  TestKey server = generateKey();
  TestKey client = generateKey();
  TestKey other = generateKey();
};

// Generated at the first call and kept until the process ends, so tests share the keys and may
// hold references to them.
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
  // Two sender keys are involved: the one inside the encrypted request, to which the reply is
  // sealed, and the one in the envelope, which checks the signature. They are set independently so
  // that a case can make them disagree.
  std::string plain;
  request.SerializeToString(&plain);
  auto sealed = AsymEncryptAndSign(recipient.publicText, signer.secretText, plain);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper returns a
  // string.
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

Result<ToServerMessage> inbound(const Identity& id, const std::string& body) {
  auto r = id.ProcessInbound(body);
  return r ? Result<ToServerMessage>(std::move(r->message)) : Result<ToServerMessage>(r.error());
}

TEST(Identity, InboundThenOutboundRoundTrip) {
  const Identity id = makeIdentity();
  const auto& k = keys();
  auto in = inbound(
      id, sealRequest(requestFrom(k.client.publicText), k.server, k.client, k.client.publicText));
  ASSERT_TRUE(in.ok()) << in.error().what();
  EXPECT_EQ(in->uuid(), "req-1");
  ASSERT_EQ(in->pull_request_size(), 1);

  FromServerMessage response;
  response.set_uuid_ack(in->uuid());
  auto body = id.ProcessOutbound(in->from(), response);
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
  // A default response serializes to nothing, so encryption, signing and the reverse path must all
  // cope with an empty plaintext.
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
    std::string error;  // the returned text (prefix)
  } cases[] = {
      {"signed by another key than the envelope's",
       sealRequest(requestFrom(k.client.publicText), k.server, k.other, k.client.publicText),
       checkFailed},
      {"encrypted to another key than the server's",
       sealRequest(requestFrom(k.client.publicText), k.other, k.client, k.client.publicText),
       "Message decryption and sign failed: openpgp: unable to decrypt message"},
      {"envelope key text outside the base64 alphabet",
       sealRequest(requestFrom(k.client.publicText), k.server, k.client, "not*base64"),
       "Message decryption and sign b64 failed: "},
      {"reply key of another party than the signer",
       sealRequest(requestFrom(k.other.publicText), k.server, k.client, k.client.publicText),
       refused},
      {"reply key that is no key",
       sealRequest(requestFrom("Zm9v"), k.server, k.client, k.client.publicText), refused},
      {"not an envelope", std::string("\xff\xff\xff", 3), "unable to parse PackedServerMessage"},
      {"empty body: an envelope without key", "",
       "Message decryption and sign failed: openpgp: unable to parse public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = inbound(id, c.body);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().what().substr(0, c.error.size()), c.error) << out.error().what();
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
    EXPECT_TRUE(out.ok()) << out.error().what();
  }
}

// The client's key with its encryption subkey and binding signature `copies` times.
std::string repeatedSubkey(int copies) {
  auto packets = pgp::readPackets(keys().client.publicOctets);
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
    auto r = id.ProcessInbound(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::limitExceeded);
    EXPECT_EQ(r.error().what().substr(0, c.error.size()), c.error) << r.error().what();
  }

  // At the bounds, and at the limit, the key is taken.
  Identity id = makeIdentity();
  id.setKeyTextLimit(repeatedSubkey(4).size());
  auto out = inbound(
      id, sealRequest(requestFrom(repeatedSubkey(4)), k.server, k.client, repeatedSubkey(4)));
  EXPECT_TRUE(out.ok()) << out.error().what();
}

// A reply key that cannot be encrypted to is the request's fault and says so by its code;
// the server's own key failing is not.
TEST(Identity, OutboundTellsAnUnusableReplyKeyFromItsOwnFailure) {
  struct Case {
    const char* what;
    std::string replyKey;
    bool brokenServerKey;
    vevuzezu::ErrorCode code;
    const char* prefix;
  };
  const Case cases[] = {
      {"empty reply key", "", false, vevuzezu::ErrorCode::unusableKey,
       "Message encryption failed: "},
      {"reply key not key text", "%%% not key text %%%", false, vevuzezu::ErrorCode::unusableKey,
       "Message encryption and sign b64 failed: "},
      {"the server's own key unreadable", keys().client.publicText, true, vevuzezu::ErrorCode::none,
       "Message encryption and sign b64 failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Identity id = makeIdentity();
    if (c.brokenServerKey) id.ServerKp.Private = "%%% not key text %%%";
    auto body = id.ProcessOutbound(c.replyKey, FromServerMessage());
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().code(), c.code) << body.error().what();
    EXPECT_EQ(body.error().what().rfind(c.prefix, 0), 0u) << body.error().what();
  }
}

// Key change: the server's key pairs as the server makes them (the native path's profile),
// a current one and two earlier ones.
struct RotationKeys {
  KeyPair current = make();
  KeyPair old = make();
  KeyPair older = make();
  static KeyPair make() {
    auto kp = NewKeyPair();
    EXPECT_TRUE(kp.ok()) << kp.error().what();
    return *kp;
  }
};

const RotationKeys& rotationKeys() {
  static const RotationKeys k;
  return k;
}

TestKey asTestKey(const KeyPair& kp) {
  TestKey k;
  k.publicText = kp.Public;
  k.secretText = kp.Private;
  k.publicOctets = *decodeKeyText(kp.Public);
  k.secretOctets = *decodeKeyText(kp.Private);
  return k;
}

Identity rotatedIdentity() {
  const auto& r = rotationKeys();
  Identity id;
  id.ServerKp = r.current;
  auto st = id.setPreviousKeys({r.old, r.older});
  EXPECT_TRUE(st.ok()) << st.error().what();
  return id;
}

std::uint64_t opened(metrics::EnvelopeKey key) { return metrics::envelopeOpened.value(key); }

// A request sealed to an earlier key is opened with it and answered with it: the reply
// carries that key's public text and verifies against it, not against the current key.
TEST(IdentityRotation, RequestsToEachKeyAreOpenedAndAnsweredWithThatKey) {
  const Identity id = rotatedIdentity();
  const auto& r = rotationKeys();
  const auto& client = keys().client;
  const struct {
    const char* name;
    const KeyPair* sealedTo;
    std::optional<std::size_t> previousKey;
  } cases[] = {
      {"current key", &r.current, std::nullopt},
      {"previous key 1", &r.old, 0},
      {"previous key 2", &r.older, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = opened(metrics::EnvelopeKey::current);
    const auto beforePrevious = opened(metrics::EnvelopeKey::previous);
    auto in = id.ProcessInbound(sealRequest(requestFrom(client.publicText), asTestKey(*c.sealedTo),
                                            client, client.publicText));
    ASSERT_TRUE(in.ok()) << in.error().what();
    EXPECT_EQ(in->previousKey, c.previousKey);
    EXPECT_EQ(opened(metrics::EnvelopeKey::current) - before, c.previousKey ? 0u : 1u);
    EXPECT_EQ(opened(metrics::EnvelopeKey::previous) - beforePrevious, c.previousKey ? 1u : 0u);

    FromServerMessage response;
    response.set_uuid_ack(in->message.uuid());
    auto body = id.ProcessOutbound(in->message.from(), response, in->previousKey);
    ASSERT_TRUE(body.ok()) << body.error().what();
    PackedServerMessage packed;
    ASSERT_TRUE(packed.ParseFromString(*body));
    EXPECT_EQ(packed.from(), c.sealedTo->Public);
    auto plain = AsymDecryptAndCheck(client.secretText, c.sealedTo->Public, packed.payload(),
                                     packed.signature());
    ASSERT_TRUE(plain.ok()) << plain.error().what();
    FromServerMessage back;
    ASSERT_TRUE(back.ParseFromString(*plain));
    EXPECT_EQ(back.uuid_ack(), "req-1");
    // Signed by that key alone: checked against any other of ours, the reply fails.
    for (const KeyPair* other : {&r.current, &r.old, &r.older}) {
      if (other == c.sealedTo) continue;
      EXPECT_FALSE(AsymDecryptAndCheck(client.secretText, other->Public, packed.payload(),
                                       packed.signature())
                       .ok());
    }
  }
}

// The key is picked by the session key packets: the first that names one of ours decides,
// wherever it stands among packets for other keys (the native path leaves several session
// keys to the general path, which must pick the same).
TEST(IdentityRotation, TheFirstSessionKeyNamingOneOfOurKeysDecides) {
  const Identity id = rotatedIdentity();
  const auto& r = rotationKeys();
  const auto& k = keys();
  const auto current = asTestKey(r.current);
  const auto old = asTestKey(r.old);
  const struct {
    const char* name;
    std::vector<std::string> recipients;
    std::optional<std::size_t> previousKey;
  } cases[] = {
      {"another key, then an earlier one", {k.other.publicOctets, old.publicOctets}, 0},
      {"the current key, then an earlier one",
       {current.publicOctets, old.publicOctets},
       std::nullopt},
      {"an earlier key, then the current one", {old.publicOctets, current.publicOctets}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain;
    requestFrom(k.client.publicText).SerializeToString(&plain);
    PackedServerMessage packed;
    packed.set_from(k.client.publicText);
    packed.set_payload(kesto::test::encryptWithRnp(c.recipients, plain));
    packed.set_signature(kesto::test::signDetached(k.client.secretOctets, plain));
    auto in = id.ProcessInbound(packed.SerializeAsString());
    ASSERT_TRUE(in.ok()) << in.error().what();
    EXPECT_EQ(in->previousKey, c.previousKey);
  }
}

// With previous keys or without, a request sealed to none of our keys is refused as
// before, with the same text.
TEST(IdentityRotation, ARequestToNoneOfOurKeysIsRefusedAsWithoutPreviousKeys) {
  const auto& k = keys();
  const auto& r = rotationKeys();
  const std::string expected =
      "Message decryption and sign failed: openpgp: unable to decrypt message";
  Identity plainId;
  plainId.ServerKp = r.current;
  const Identity rotated = rotatedIdentity();
  for (const Identity* id : {static_cast<const Identity*>(&plainId), &rotated}) {
    const Identity& which = *id;
    SCOPED_TRACE(which.previousKeys().empty() ? "without previous keys" : "with previous keys");
    const auto before =
        opened(metrics::EnvelopeKey::current) + opened(metrics::EnvelopeKey::previous);
    auto out = inbound(which, sealRequest(requestFrom(k.client.publicText), k.other, k.client,
                                          k.client.publicText));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().what(), expected);
    EXPECT_EQ(opened(metrics::EnvelopeKey::current) + opened(metrics::EnvelopeKey::previous),
              before);
  }
}

// A previous pair that cannot work, or that repeats a key, is refused with the entry it is
// and without any key material; nothing of the list is taken then.
TEST(IdentityRotation, PreviousKeysAreCheckedBeforeTheyAreTaken) {
  const auto& r = rotationKeys();
  const KeyPair mismatched{r.old.Public, r.older.Private, {}};
  const KeyPair notBase64{r.old.Public, "not*base64", {}};
  const KeyPair publicTwice{r.old.Public, r.old.Public, {}};
  const struct {
    const char* name;
    std::vector<KeyPair> pairs;
    std::string error;  // prefix
  } cases[] = {
      {"halves of two pairs",
       {r.old, mismatched},
       "entry 2: the secret key and the public key are not one pair: "},
      {"a secret key that is no key text",
       {notBase64},
       "entry 1: the key pair cannot seal: Message encryption and sign b64 failed: "},
      {"a public key where the secret one goes",
       {publicTwice},
       "entry 1: the key pair cannot seal: Message encryption failed: openpgp: unable to unlock "
       "key"},
      {"the current key",
       {r.old, r.current},
       "entry 2: the same key as the current one (privatekey, publickey)"},
      {"one key twice", {r.old, r.older, r.old}, "entry 3: the same key as entry 1"},
      {"more than eight", std::vector<KeyPair>(9, r.old), "9 entries, at most 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id;
    id.ServerKp = r.current;
    auto st = id.setPreviousKeys(c.pairs);
    ASSERT_FALSE(st.ok());
    const std::string text = st.error().what();
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
    for (const auto& pair : c.pairs) {
      EXPECT_EQ(text.find(pair.Private), std::string::npos);
      EXPECT_EQ(text.find(pair.Public.substr(0, 24)), std::string::npos);
    }
    EXPECT_TRUE(id.previousKeys().empty());
  }
}

}  // namespace
// The screen over a body arriving an octet at a time: refused at the octet that completes
// the announcement of a key text over the limit, wherever the field stands, and never for
// what it cannot follow (left to the full reading).
TEST(EnvelopeScreen, RefusesAKeyTextOverTheLimitOnceItsLengthArrived) {
  constexpr std::size_t kLimit = 100;
  const auto field = [](int number, std::size_t size) {
    PackedServerMessage m;
    if (number == 1) m.set_from(std::string(size, 'k'));
    if (number == 2) m.set_payload(std::string(size, 'p'));
    if (number == 3) m.set_signature(std::string(size, 's'));
    return m.SerializeAsString();
  };
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::size_t> refusedAt;  // octets read when refused; nullopt: admitted
  };
  const std::string bigFrom = field(1, kLimit + 1);
  const std::string payload = field(2, 300);
  const Case cases[] = {
      {"a key at the limit, payload, signature", field(1, kLimit) + payload + field(3, 64),
       std::nullopt},
      {"a key one octet over the limit", bigFrom + payload, 2},
      {"payload first, then a key over the limit", payload + bigFrom, payload.size() + 2},
      {"a key over the limit after an unknown varint field", std::string("\x20\x96\x01") + bigFrom,
       5},
      {"a group wire type: not followed, left to the reading", std::string("\x0b") + bigFrom,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvelopeScreen screen(kLimit);
    std::optional<std::size_t> refusedAt;
    for (std::size_t n = 1; n <= c.body.size(); ++n) {
      if (!screen.admit(std::string_view(c.body).substr(0, n))) {
        refusedAt = n;
        break;
      }
    }
    EXPECT_EQ(refusedAt, c.refusedAt);
    if (c.refusedAt) {
      EXPECT_EQ(screen.announced(), kLimit + 1);
      EXPECT_EQ(screen.refusal().code(), ErrorCode::limitExceeded);
    }
  }
}

}  // namespace vevuzezu::server
