#pragma once
// A client of the message endpoint built on the library's own envelope, as a real client
// would talk to the server: it seals a ToServerMessage for the server's public key with
// its own key pair, POSTs it to "/msg" and opens the sealed response.

#include <string>
#include <string_view>

#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"

namespace kestotest {

class TestClient {
 public:
  // A fresh key pair for the client; throws std::runtime_error when none can be made.
  TestClient(int port, std::string serverPublicKey);
  // A client with a key pair of the test's choice.
  TestClient(int port, std::string serverPublicKey, vevuzezu::KeyPair keys);
  // The server's public key as "/id" publishes it; throws when it cannot be read.
  static std::string fetchServerKey(int port);

  const vevuzezu::KeyPair& keys() const { return keys_; }
  const std::string& serverKey() const { return serverKey_; }
  int port() const { return port_; }

  // The body of a request: `request` with `from` set to this client's public key when
  // empty, encrypted to the server and signed with this client's key, in its envelope.
  std::string seal(vevuzezu::ToServerMessage request) const;
  // The same with `from` as `request` has it, empty included.
  std::string sealAsIs(const vevuzezu::ToServerMessage& request) const;
  // Opens a response body: the envelope must come from the server's key and carry a
  // valid signature by it.
  vevuzezu::Result<vevuzezu::FromServerMessage> open(std::string_view body) const;

  struct Exchange {
    int status = 0;
    std::string body;
  };
  // POSTs `body` to "/msg" on a fresh connection.
  Exchange post(std::string_view body) const;
  // seal, post and open; an HTTP status other than 200 is an error.
  vevuzezu::Result<vevuzezu::FromServerMessage> send(vevuzezu::ToServerMessage request) const;

 private:
  int port_;
  std::string serverKey_;
  vevuzezu::KeyPair keys_;
};

}  // namespace kestotest
