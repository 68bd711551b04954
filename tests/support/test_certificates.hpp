#pragma once
// Certificates for TLS tests, made with the openssl command line in a temporary directory:
// a CA, a certificate for 127.0.0.1 and localhost signed by it (for a server), a client
// certificate signed by it, and a second CA that signed nothing of these (for a peer that
// must be refused). EC P-256 keys, valid for two days. Removed with the object.

#include <string>

#include "tests/support/temp_dir.hpp"

namespace kestotest {

class TestCertificates {
 public:
  TestCertificates();  // throws std::runtime_error, with openssl's output, when it fails
  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string serverCertificate() const { return dir_.file("server.pem"); }
  std::string serverKey() const { return dir_.file("server.key"); }
  std::string clientCertificate() const { return dir_.file("client.pem"); }
  std::string clientKey() const { return dir_.file("client.key"); }
  std::string otherCaFile() const { return dir_.file("other-ca.pem"); }

 private:
  TempDir dir_;
};

}  // namespace kestotest
