#pragma once
// The certificate and key of the public listener when it speaks TLS. Each new connection
// takes the context current at its accept; reload() reads the two files again and, only
// when the new pair is sound, makes it the current one: connections already open keep the
// context they began with.

#include <memory>
#include <mutex>
#include <string>

#include "vevuzezu/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kestosrv::http {

class ServerTls {
 public:
  // Reads a PEM certificate chain and its PEM private key (unencrypted). The error names
  // the file that could not be read or used: "cannot read the TLS certificate
  // \"/etc/kestosrv/cert.pem\": no such file", or the pair when the key does not belong to
  // the certificate.
  static vevuzezu::Result<std::shared_ptr<ServerTls>> load(std::string certificateFile,
                                                           std::string keyFile);

  // The context for a new connection. Thread-safe.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Reads the files again (blocking file reads: call it off the serving threads). On an
  // error the current context stays. Thread-safe.
  vevuzezu::Status reload();

  const std::string& certificateFile() const { return certificateFile_; }
  const std::string& keyFile() const { return keyFile_; }

  ServerTls(std::string certificateFile, std::string keyFile,
            std::shared_ptr<boost::asio::ssl::context> context)
      : certificateFile_(std::move(certificateFile)),
        keyFile_(std::move(keyFile)),
        current_(std::move(context)) {}

 private:
  const std::string certificateFile_;
  const std::string keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;  // under mu_
};

}  // namespace kestosrv::http
