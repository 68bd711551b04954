// Hostile envelopes through the real binary: keys whose parts are repeated to cost the
// server a verification per copy, and tampered requests whose refusal must not tell, by
// its time, which integrity check failed. Each is refused with 400 and counted by its
// reason; the tampered ones never reach the general OpenPGP path.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/openpgp_tools.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/test_client.hpp"
#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/asymcrypt/openpgp_packets.hpp"

namespace {

using kestotest::httpRequest;
using kestotest::KestosrvProcess;
using kestotest::TestClient;

constexpr const char* kGeneralPath = "kestosrv_envelope_general_path_total";

std::string refusals(const char* reason) {
  return std::string("kestosrv_envelope_refusals_total{reason=\"") + reason + "\"}";
}

class HostileEnvelopes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // At the default log level: the refusals are read from their warnings.
    server_ = std::make_unique<KestosrvProcess>(KestosrvProcess::Options{});
    ASSERT_TRUE(server_->waitForPort()) << server_->output() << server_->errors();
    ASSERT_NE(server_->metricsPort(), 0);
    client_ =
        std::make_unique<TestClient>(server_->port(), TestClient::fetchServerKey(server_->port()));
  }
  static void TearDownTestSuite() {
    client_.reset();
    server_.reset();
  }

  // One sample of the metrics page, by its name and labels as the page writes them.
  static double sample(const std::string& key) {
    const auto page = httpRequest(server_->metricsPort(), "GET", "/metrics");
    EXPECT_EQ(page.status, 200);
    std::istringstream lines(page.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(key + " ", 0) == 0) return std::stod(line.substr(key.size() + 1));
    }
    ADD_FAILURE() << "no sample " << key;
    return -1;
  }

  // The client's public key with its encryption subkey and binding signature repeated
  // `copies` times: nothing to generate, and a new key to every cache for each count.
  static std::string repeatedSubkey(int copies) {
    const auto octets = vevuzezu::decodeKeyText(client_->keys().Public);
    auto packets = vevuzezu::pgp::readPackets(*octets);
    EXPECT_TRUE(packets.ok());
    EXPECT_EQ(packets->size(), 5u);
    std::string key;
    for (std::size_t i = 0; i < 3; ++i) key.append((*packets)[i].raw);
    for (int i = 0; i < copies; ++i) {
      key.append((*packets)[3].raw);
      key.append((*packets)[4].raw);
    }
    return vevuzezu::encodeKeyText(key);
  }

  // A request body: `request` (with `replyKey` as its from) sealed by the client, with
  // `envelopeKey` in the envelope.
  static std::string sealed(vevuzezu::ToServerMessage request, const std::string& replyKey,
                            const std::string& envelopeKey) {
    request.set_from(replyKey);
    auto s = vevuzezu::AsymEncryptAndSign(client_->serverKey(), client_->keys().Private,
                                          request.SerializeAsString());
    EXPECT_TRUE(s.ok());
    vevuzezu::PackedServerMessage packed;
    packed.set_from(envelopeKey);
    packed.set_payload(s->Data);
    packed.set_signature(s->Signature);
    return packed.SerializeAsString();
  }

  static vevuzezu::ToServerMessage pull() {
    vevuzezu::ToServerMessage r;
    r.add_pull_request()->set_lookup_key("hostile-envelope-key");
    return r;
  }

  static inline std::unique_ptr<KestosrvProcess> server_;
  static inline std::unique_ptr<TestClient> client_;
};

TEST_F(HostileEnvelopes, KeysBeyondTheBoundsAreRefusedBeforeAnySignatureWork) {
  const std::string own = client_->keys().Public;
  const struct {
    const char* name;
    std::string replyKey, envelopeKey;
    const char* printed;  // the end of the refusal's text in its warning
  } cases[] = {
      {"subkey repeated 1000 times: its text over the limit", repeatedSubkey(1000),
       repeatedSubkey(1000), "key text octets"},
      {"subkey repeated 5 times", repeatedSubkey(5), repeatedSubkey(5), "subkeys 5, at most 4"},
      {"reply key with the subkey repeated 5 times, signer's key as it is", repeatedSubkey(5), own,
       "subkeys 5, at most 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double overBounds = sample(refusals("key_over_bounds"));
    const double notOpened = sample(refusals("not_opened"));
    EXPECT_EQ(client_->post(sealed(pull(), c.replyKey, c.envelopeKey)).status, 400);
    EXPECT_EQ(sample(refusals("key_over_bounds")), overBounds + 1);
    EXPECT_EQ(sample(refusals("not_opened")), notOpened);
    EXPECT_TRUE(server_->waitForOutput(std::string("request refused: key beyond its bounds: ") +
                                       c.printed));
  }

  // At the bounds the key is taken, and the reply, sealed to the one subkey however often
  // it is named, opens with the client's key.
  const std::string four = repeatedSubkey(4);
  const auto reply = client_->post(sealed(pull(), four, four));
  ASSERT_EQ(reply.status, 200);
  auto opened = client_->open(reply.body);
  EXPECT_TRUE(opened.ok()) << opened.error().what();
  EXPECT_EQ(httpRequest(server_->port(), "GET", "/id").status, 200);
}

TEST_F(HostileEnvelopes, TamperedRequestsAreRefusedWithoutTheGeneralPath) {
  vevuzezu::ToServerMessage store = pull();
  auto* m = store.add_messages();
  m->set_destination("hostile-envelope-tampered");
  m->set_payload(std::string(20000, 'p'));
  vevuzezu::PackedServerMessage packed;
  ASSERT_TRUE(packed.ParseFromString(client_->seal(store)));
  // Where the encrypted stream starts: after the session key packet (short, one length
  // octet), the data packet's tag, its first partial length and its version.
  const std::string& payload = packed.payload();
  ASSERT_LT(static_cast<uint8_t>(payload[1]), 192);
  const std::size_t data = 2 + static_cast<uint8_t>(payload[1]);
  ASSERT_EQ(static_cast<uint8_t>(payload[data]), 0xD2);
  ASSERT_GE(static_cast<uint8_t>(payload[data + 1]), 224) << "written with partial lengths";
  const std::size_t stream = data + 3;

  const struct {
    const char* name;
    std::size_t at;  // octet of the payload flipped
  } cases[] = {
      {"the quick check", stream + 16},
      {"the message inside", stream + 5000},
      {"the detection code", payload.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vevuzezu::PackedServerMessage tampered = packed;
    (*tampered.mutable_payload())[c.at] ^= 0x01;
    const double general = sample(kGeneralPath);
    const double notOpened = sample(refusals("not_opened"));
    EXPECT_EQ(client_->post(tampered.SerializeAsString()).status, 400);
    EXPECT_EQ(sample(refusals("not_opened")), notOpened + 1);
    EXPECT_EQ(sample(kGeneralPath), general);
  }

  // A request encrypted to two keys is outside the native profile: the general path opens
  // it, and the figure counts it.
  const auto serverOctets = vevuzezu::decodeKeyText(client_->serverKey());
  const auto stranger = kesto::test::generateKey();
  vevuzezu::ToServerMessage request = pull();
  request.set_from(client_->keys().Public);
  const std::string plain = request.SerializeAsString();
  auto signature =
      vevuzezu::AsymEncryptAndSign(client_->serverKey(), client_->keys().Private, plain);
  ASSERT_TRUE(signature.ok());
  vevuzezu::PackedServerMessage twoKeys;
  twoKeys.set_from(client_->keys().Public);
  twoKeys.set_payload(kesto::test::encryptWithRnp({stranger.publicOctets, *serverOctets}, plain));
  twoKeys.set_signature(signature->Signature);
  const double general = sample(kGeneralPath);
  EXPECT_EQ(client_->post(twoKeys.SerializeAsString()).status, 200);
  EXPECT_EQ(sample(kGeneralPath), general + 1);
}

// A key text over the limit is refused as soon as the envelope announces its length: the
// answer comes while the client has sent a few octets of the key and none of the rest, so
// the server neither waits for nor reads the megabytes behind it.
TEST_F(HostileEnvelopes, AKeyTextOverTheLimitIsRefusedBeforeTheRestArrives) {
  const std::string huge = repeatedSubkey(1000);
  for (const bool keyFirst : {true, false}) {
    SCOPED_TRACE(keyFirst ? "the key first, as encoders write it" : "the key after the payload");
    vevuzezu::PackedServerMessage payloadOnly;
    payloadOnly.set_payload(std::string(200'000, 'p'));
    vevuzezu::PackedServerMessage keyOnly;
    keyOnly.set_from(huge);
    // Fields may come in any order on the wire, and a reader takes them so.
    const std::string body = keyFirst
                                 ? keyOnly.SerializeAsString() + payloadOnly.SerializeAsString()
                                 : payloadOnly.SerializeAsString() + keyOnly.SerializeAsString();
    const std::string request = kestotest::postOf(body);
    const auto keyAt = request.find(huge);
    ASSERT_NE(keyAt, std::string::npos);
    const double overBounds = sample(refusals("key_over_bounds"));
    kestotest::RawConnection c(server_->port());
    ASSERT_TRUE(c.send(request.substr(0, keyAt + 16)));
    const auto response = c.receiveResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->rfind("HTTP/1.1 400", 0), 0u) << *response;
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(sample(refusals("key_over_bounds")), overBounds + 1);
  }
  // The same refusal as the key bounds give once a body is read, by its announced length.
  EXPECT_TRUE(server_->waitForOutput("request refused: key beyond its bounds: key text octets " +
                                     std::to_string(huge.size()) + ", at most 16384"));
}

}  // namespace

// A client that writes its whole body before it reads, as most do, is still sending when
// its key is refused. What it sends after the refusal is read and dropped, within a
// bound, before the server closes: closed with those octets unread, the connection would
// be reset, and the reset destroys the answer before the client reads it.
TEST_F(HostileEnvelopes, AClientStillSendingAfterARefusalReadsItsAnswer) {
  vevuzezu::PackedServerMessage keyOnly;
  keyOnly.set_from(repeatedSubkey(1000));
  const std::string body = keyOnly.SerializeAsString() + std::string(1'000'000, 'p');
  const std::string request = kestotest::postOf(body);
  const std::size_t opening = request.size() - body.size() + 64;
  const struct {
    const char* name;
    std::size_t after;  // octets sent after the ones that get the key refused
    std::size_t piece;  // sent in pieces of this size, a little apart
  } cases[] = {
      {"nothing more", 0, 1},
      {"one piece", 9'000, 9'000},
      {"most of the bound, piece by piece", 60'000, 3'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double overBounds = sample(refusals("key_over_bounds"));
    kestotest::RawConnection conn(server_->port());
    ASSERT_TRUE(conn.send(request.substr(0, opening)));
    for (std::size_t sent = 0; sent < c.after; sent += c.piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(conn.send(request.substr(opening + sent, std::min(c.piece, c.after - sent))));
    }
    conn.shutdownSending();
    const std::string answer = conn.receiveAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_EQ(sample(refusals("key_over_bounds")), overBounds + 1);
  }

  // A client that goes on sending far past the bound is cut off, not read to its end.
  kestotest::RawConnection endless(server_->port());
  bool cut = !endless.send(request.substr(0, opening));
  for (std::size_t sent = opening; !cut && sent < request.size(); sent += 64 << 10) {
    cut = !endless.send(request.substr(sent, 64 << 10));
  }
  EXPECT_TRUE(cut || endless.waitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(httpRequest(server_->port(), "GET", "/id").status, 200);
}
