/*
 * Plays a client of the server's HTTP interface with a key pair of its own. A request is
 * serialized, encrypted and signed for the server's key, wrapped in an envelope and posted; the
 * answer goes the same way back through open(). Failures while building a request throw, while a
 * bad status or an unreadable answer comes back as an Error a test can examine. seal, post and
 * open are separate so that a test can alter the bytes between the steps.
 */
#include "tests/support/test_client.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/support/kestosrv_process.hpp"
#include "vevuzezu/asymcrypt/asymcrypt.hpp"

namespace kestotest {

TestClient::TestClient(int port, std::string serverPublicKey)
    : port_(port), serverKey_(std::move(serverPublicKey)) {
  auto kp = vevuzezu::NewKeyPair();
  if (!kp) throw std::runtime_error("test client key pair: " + kp.error().what());
  keys_ = std::move(*kp);
}

TestClient::TestClient(int port, std::string serverPublicKey, vevuzezu::KeyPair keys)
    : port_(port), serverKey_(std::move(serverPublicKey)), keys_(std::move(keys)) {}

std::string TestClient::fetchServerKey(int port) {
  const auto reply = httpRequest(port, "GET", "/id");
  // A missing or malformed "publicKey" also ends in an exception, thrown by the JSON library.
  if (reply.status != 200)
    throw std::runtime_error("GET /id: status " + std::to_string(reply.status));
  return nlohmann::json::parse(reply.body).at("publicKey").get<std::string>();
}

std::string TestClient::seal(vevuzezu::ToServerMessage request) const {
  // Only an empty sender is filled in; one the test chose is left alone. `request` is a copy, so
  // the caller's message does not change.
  if (request.from().empty()) request.set_from(keys_.Public);
  return sealAsIs(request);
}

// The inner message keeps its sender, even an empty one, while the envelope always names this
// client's key. The two can therefore differ, which seal() prevents only for an empty sender.
std::string TestClient::sealAsIs(const vevuzezu::ToServerMessage& request) const {
  std::string plain;
  if (!request.SerializeToString(&plain)) throw std::runtime_error("serialize request");
  auto sealed = vevuzezu::AsymEncryptAndSign(serverKey_, keys_.Private, plain);
  if (!sealed) throw std::runtime_error("seal request: " + sealed.error().what());
  vevuzezu::PackedServerMessage packed;
  packed.set_from(keys_.Public);
  packed.set_payload(sealed->Data);
  packed.set_signature(sealed->Signature);
  return packed.SerializeAsString();
}

vevuzezu::Result<vevuzezu::FromServerMessage> TestClient::open(std::string_view body) const {
  vevuzezu::PackedServerMessage packed;
  // Zero octets can parse as a message with no fields set, so an empty body is refused explicitly.
  if (body.empty() || !packed.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return vevuzezu::Error("response is not an envelope");
  }
  if (packed.from() != serverKey_) return vevuzezu::Error("response not from the server's key");
  auto plain = vevuzezu::AsymDecryptAndCheck(keys_.Private, serverKey_, packed.payload(),
                                             packed.signature());
  if (!plain) return vevuzezu::Error::wrap("open response", plain.error());
  vevuzezu::FromServerMessage response;
  if (!response.ParseFromString(*plain)) return vevuzezu::Error("response does not decode");
  return response;
}

TestClient::Exchange TestClient::post(std::string_view body) const {
  const auto reply = httpRequest(port_, "POST", "/msg", {}, body);
  return {reply.status, reply.body};
}

vevuzezu::Result<vevuzezu::FromServerMessage> TestClient::send(
    vevuzezu::ToServerMessage request) const {
  const auto reply = post(seal(std::move(request)));
  // The body is opened only for status 200; use post() to look at the body of any other answer.
  if (reply.status != 200) return vevuzezu::Error("status " + std::to_string(reply.status));
  return open(reply.body);
}

}  // namespace kestotest
