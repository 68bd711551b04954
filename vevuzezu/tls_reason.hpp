#pragma once
// The reason of a failed TLS set-up step (reading a certificate, a key, a CA file) in
// OpenSSL's words, which asio's error code alone words vaguely. Header-only: included by the
// two places that set up TLS contexts (the client listener and the store's links), which
// link OpenSSL themselves.

#include <openssl/err.h>

#include <boost/system/error_code.hpp>
#include <string>

namespace vevuzezu {

// Takes OpenSSL's last queued error (and clears the queue), else `ec`'s message.
inline std::string tlsReason(const boost::system::error_code& ec) {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e != 0) {
    if (const char* r = ERR_reason_error_string(e)) return r;
  }
  return ec.message();
}

}  // namespace vevuzezu
