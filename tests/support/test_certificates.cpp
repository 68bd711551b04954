#include "tests/support/test_certificates.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kestotest {

TestCertificates::TestCertificates() {
  const std::string d = dir_.path().string();
  dir_.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  dir_.write("client.ext", "extendedKeyUsage=clientAuth\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "set -e; cd '" + d + "'\n" + "openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=kesto-test-ca\n" + "openssl req -x509" + ec +
      " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=kesto-other-ca\n" +
      "for who in server client; do\n"
      "  openssl req" +
      ec + " -keyout $who.key -out $who.csr -subj /CN=kesto-test-$who\n" +
      "  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile $who.ext -out $who.pem\n"
      "done\n"
      "chmod 644 *.key\n";
  const std::string scriptFile = dir_.write("make.sh", script);
  const std::string log = dir_.file("make.log");
  if (std::system(("sh '" + scriptFile + "' >'" + log + "' 2>&1").c_str()) != 0) {
    throw std::runtime_error("making test certificates failed:\n" + readAll(log));
  }
}

}  // namespace kestotest
