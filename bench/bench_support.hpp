#pragma once
// Shared pieces of the load benchmarks: the server's key from "/id", a sealed request of
// a throwaway client, the server's CPU time and memory from /proc, percentiles, and the
// public-key floor of one request.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/messages.pb.h"

namespace kestobench {

inline std::string fetchServerKey(unsigned short port) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, "/id", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return nlohmann::json::parse(res.body()).at("publicKey").get<std::string>();
}

// The body of `request` sealed by `client` for `serverKey`.
inline std::string seal(const vevuzezu::KeyPair& client, const std::string& serverKey,
                        vevuzezu::ToServerMessage request) {
  request.set_from(client.Public);
  auto sealed =
      vevuzezu::AsymEncryptAndSign(serverKey, client.Private, request.SerializeAsString());
  if (!sealed) throw std::runtime_error(sealed.error().what());
  vevuzezu::PackedServerMessage packed;
  packed.set_from(client.Public);
  packed.set_payload(sealed->Data);
  packed.set_signature(sealed->Signature);
  return packed.SerializeAsString();
}

inline std::string postRequest(const std::string& body) {
  return "POST /msg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// utime + stime of process `pid`, in seconds.
inline double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields after the command name start at the 3rd; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS of process `pid`, in KiB.
inline long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The p-th percentile (0..100) of `values` (sorted here), 0 when empty.
inline double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
  return values[at];
}

// Microseconds of one request's public-key primitives done directly with libsodium:
// 3 X25519 (decrypt, ephemeral key, encrypt) + 1 Ed25519 signature + 1 verification.
inline double cryptoFloorMicros(int runs = 2000) {
  if (sodium_init() < 0) return 0;
  unsigned char a[crypto_scalarmult_BYTES], b[crypto_scalarmult_BYTES], shared[32];
  randombytes_buf(a, sizeof a);
  crypto_scalarmult_base(b, a);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char digest[64], sig[crypto_sign_BYTES];
  randombytes_buf(digest, sizeof digest);
  volatile int sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    sink = sink + crypto_scalarmult(shared, a, b);
    sink = sink + crypto_scalarmult_base(shared, a);
    sink = sink + crypto_scalarmult(shared, a, b);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    sink = sink + crypto_sign_verify_detached(sig, digest, sizeof digest, pk);
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / runs;
}

}  // namespace kestobench
