#pragma once
// Shared pieces of the load benchmarks: the server's key from "/id", a sealed request of
// a throwaway client, pre-sealed requests sent over keep-alive connections, the server's
// CPU time and memory from /proc, percentiles, and the public-key floor of one request.

#include <pthread.h>
#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/messages.pb.h"

namespace kestobench {

// The server's key from "/id", asked over `stream` (a connected socket, or a TLS stream
// after its handshake).
template <class Stream>
std::string readServerKey(Stream& stream) {
  namespace http = boost::beast::http;
  http::request<http::empty_body> req{http::verb::get, "/id", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return nlohmann::json::parse(res.body()).at("publicKey").get<std::string>();
}

inline std::string fetchServerKey(unsigned short port) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return readServerKey(socket);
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

// The request kinds of the load benchmarks, `count` of each, sealed by `client`: an empty
// request, and one that stores a message of `payload` bytes asking for a delivery receipt
// and pulls it back in the same request (so the store does not grow however many are
// sent); `mix` alternates the two, sealed apart (a server with its replay check on refuses
// a request it has seen).
struct RequestPools {
  std::vector<std::string> empty;
  std::vector<std::string> storePull;
  std::vector<std::string> mix;
};

inline RequestPools makeRequestPools(const vevuzezu::KeyPair& client, const std::string& serverKey,
                                     std::size_t payload = 256, int count = 64) {
  RequestPools pools;
  for (int i = 0; i < count; ++i) {
    vevuzezu::ToServerMessage request;
    request.set_uuid("bench-empty-" + std::to_string(i));
    pools.empty.push_back(postRequest(seal(client, serverKey, request)));
    pools.mix.push_back(postRequest(seal(client, serverKey, request)));

    const std::string lookup = "bench-load-" + std::to_string(i);
    vevuzezu::ToServerMessage both;
    both.set_uuid("bench-store-" + std::to_string(i));
    auto* m = both.add_messages();
    m->set_destination(lookup);
    m->set_payload(std::string(payload, 'p'));
    m->set_signature(std::string(64, 's'));
    m->set_server_delivery_uuid("bench-receipt-" + std::to_string(i));
    both.add_pull_request()->set_lookup_key(lookup);
    pools.storePull.push_back(postRequest(seal(client, serverKey, both)));
    pools.mix.push_back(postRequest(seal(client, serverKey, both)));
  }
  return pools;
}

struct LoadRun {
  std::vector<double> latencies;  // microseconds, one per answered request
  long failures = 0;              // answers that were not a 200 with a body
};

// Sends the requests of `pool` (round robin, each connection from its own offset) over
// `connections` keep-alive loopback connections until `end` passes or `count` requests
// have been sent in all; a connection that fails is reported on stderr and stops. With
// `once`, every request of the pool is sent once in all and the run ends with the pool
// (requests sealed anew each, for a server that refuses a request it has seen).
inline LoadRun driveLoad(unsigned short port, const std::vector<std::string>& pool, int connections,
                         std::chrono::steady_clock::time_point end,
                         std::size_t count = std::numeric_limits<std::size_t>::max(),
                         bool once = false) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using Clock = std::chrono::steady_clock;
  asio::io_context ioc(1);
  LoadRun run;
  std::size_t sent = 0;
  if (once) count = std::min(count, pool.size());
  auto connection = [&](std::size_t offset) -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(ioc);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (std::size_t i = offset; Clock::now() < end && sent < count; ++i) {
      const std::size_t next = once ? sent : i % pool.size();
      ++sent;
      const auto start = Clock::now();
      co_await asio::async_write(socket, asio::buffer(pool[next]), asio::use_awaitable);
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      const std::chrono::duration<double, std::micro> took = Clock::now() - start;
      run.latencies.push_back(took.count());
      if (parser.get().result() != http::status::ok || parser.get().body().empty()) {
        ++run.failures;
      }
    }
  };
  for (int c = 0; c < connections; ++c) {
    asio::co_spawn(ioc, connection(static_cast<std::size_t>(c) * 7), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "connection failed: %s\n", x.what());
      }
    });
  }
  ioc.run();
  return run;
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

// The floor where the server runs: on the first CPU of SERVER_CPUS (a taskset list such
// as "4,5" or "4-5", as bench/lib.sh passes it on) when it is set, the median of five
// measurements. A floor taken on the load generator's cores reads another core's speed,
// and on a shared machine one core's neighbours move it by a third from one minute to
// the next.
inline double serverCoreFloorMicros() {
  int cpu = -1;
  if (const char* list = std::getenv("SERVER_CPUS"); list != nullptr && *list != 0) {
    cpu = std::atoi(list);
  }
  std::vector<double> floors;
  std::thread worker([&] {
    if (cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    for (int i = 0; i < 5; ++i) floors.push_back(cryptoFloorMicros(400));
  });
  worker.join();
  std::sort(floors.begin(), floors.end());
  return floors[floors.size() / 2];
}

}  // namespace kestobench
