#pragma once
// A blocking TLS client for the fixtures' own checks on a TLS-only redis-server (hiredis
// here is built without TLS): OpenSSL over a socket, hiredis's reader for the replies.
// Presents the client certificate and verifies the server's against the test CA.

#include <string>
#include <vector>

#include "tests/support/test_certificates.hpp"
#include "vevuzezu/server/store/reply.hpp"

struct redisReply;

namespace kestotest {

// A reply hiredis parsed, as the store client's own Reply value.
vevuzezu::server::Reply fromHiredis(const redisReply* reply);

// Sends `commands` in one write to 127.0.0.1:port and reads their replies (2 s time-out
// on every step). Returns the first error reply, or the last reply. Throws
// std::runtime_error when the server cannot be reached or the TLS handshake fails.
vevuzezu::server::Reply tlsRedisCommands(int port, const TestCertificates& certs,
                                         const std::vector<std::vector<std::string>>& commands);

}  // namespace kestotest
