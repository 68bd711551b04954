// A bare server for bench_load: the least that any server of this protocol does for one
// request on this machine, and nothing else. It answers GET /id with a real key (so that
// bench_load can seal its requests), and each POST /msg with the work of an empty
// request and none of its checks: the five public-key operations of the floor, the
// symmetric steps around them (key derivation and unwrapping, CFB over the body and the
// answer, the integrity hash, the signature's hash), TRIPS round trips of PIPELINE
// commands each to Redis, and an answer of REPLY octets. It reads, parses and decides
// nothing: what kestosrv costs beyond this figure is its own code; what this figure
// costs beyond the floor is the kernel, the HTTP exchange and the store's round trips.
//
//   bench_bare_server PORT REDIS_PORT [THREADS=2 per usable core]
//   environment: TRIPS (1), PIPELINE (1), REPLY (600)
// Asserts nothing; run by bench/bare_floor.sh.

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/usable_cores.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

std::size_t fromEnvironment(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
}

// Fetched once: a cipher or digest named on each call is looked up again each time.
struct Algorithms {
  EVP_CIPHER* cfb = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  EVP_CIPHER* wrap = EVP_CIPHER_fetch(nullptr, "AES-256-WRAP", nullptr);
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms a = [] {
    Algorithms x;
    if (!x.cfb || !x.wrap || !x.sha1 || !x.sha256) throw std::runtime_error("OpenSSL fetch");
    return x;
  }();
  return a;
}

// The keys the work runs with: fixed, since nothing is checked.
struct Keys {
  std::array<unsigned char, 32> serverSecret{}, peerPublic{};
  std::array<unsigned char, 64> signSecret{};
  std::array<unsigned char, 32> signPublic{};
  std::array<unsigned char, 64> signature{};
  std::array<unsigned char, 64> digest{};
};

void digest(const EVP_MD* md, const unsigned char* data, std::size_t n, unsigned char* out) {
  thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, data, n);
  EVP_DigestFinal_ex(ctx, out, nullptr);
}

void cfb(const unsigned char* key, unsigned char* data, std::size_t n, int encrypt) {
  thread_local EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::array<unsigned char, 16> iv{};
  EVP_CipherInit_ex(ctx, algorithms().cfb, nullptr, key, iv.data(), encrypt);
  int out = 0;
  EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(n));
}

// The 40-octet wrapped session key of a session key packet, wrapped or unwrapped.
void keyWrap(const unsigned char* kek, unsigned char* key40, int encrypt) {
  thread_local EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  EVP_CipherInit_ex(ctx, algorithms().wrap, nullptr, kek, nullptr, encrypt);
  std::array<unsigned char, 48> out{};
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, key40, encrypt ? 32 : 40);
}

// One request's envelope work: opening `body`, then sealing an answer of `reply` octets.
void envelopeWork(const Keys& k, std::string& body, std::string& reply) {
  auto* in = reinterpret_cast<unsigned char*>(body.data());
  auto* out = reinterpret_cast<unsigned char*>(reply.data());
  std::array<unsigned char, 32> kek{}, sessionKey{}, ephemeral{}, ephemeralPublic{};
  // The key derivation's input: the shared secret, then the parameters that follow it.
  std::array<unsigned char, 32 + 24> shared{};
  std::array<unsigned char, 64> hash{}, signature{};
  std::array<unsigned char, 40> wrapped{};
  std::array<unsigned char, 20> mdc{};
  // Opening: the shared secret, the key derivation, the session key, the data and its
  // integrity hash, the signature over the data's hash.
  int failed = crypto_scalarmult(shared.data(), k.serverSecret.data(), k.peerPublic.data());
  digest(algorithms().sha256, shared.data(), shared.size(), kek.data());
  randombytes_buf(wrapped.data(), wrapped.size());
  keyWrap(kek.data(), wrapped.data(), 0);
  cfb(kek.data(), in, body.size(), 0);
  digest(algorithms().sha1, in, body.size(), mdc.data());
  crypto_hash_sha512(hash.data(), in, body.size());
  failed |= crypto_sign_verify_detached(k.signature.data(), k.digest.data(), k.digest.size(),
                                        k.signPublic.data());
  // Sealing: a session key, an ephemeral key pair and its shared secret, the wrapped key,
  // the data and its integrity hash, the signature.
  randombytes_buf(sessionKey.data(), sessionKey.size());
  randombytes_buf(ephemeral.data(), ephemeral.size());
  crypto_scalarmult_base(ephemeralPublic.data(), ephemeral.data());
  failed |= crypto_scalarmult(shared.data(), ephemeral.data(), k.peerPublic.data());
  digest(algorithms().sha256, shared.data(), shared.size(), kek.data());
  keyWrap(kek.data(), sessionKey.data(), 1);
  crypto_hash_sha512(hash.data(), out, reply.size());
  crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), k.signSecret.data());
  digest(algorithms().sha1, out, reply.size(), mdc.data());
  cfb(sessionKey.data(), out, reply.size(), 1);
  if (failed != 0) throw std::runtime_error("a public-key step failed on fixed keys");
}

struct Shape {
  std::size_t trips, pipeline, reply;
};

asio::awaitable<void> session(tcp::socket socket, unsigned short redisPort, const Keys& keys,
                              const std::string& idDocument, Shape shape) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket redis(ex);
  co_await redis.async_connect({asio::ip::make_address("127.0.0.1"), redisPort},
                               asio::use_awaitable);
  std::string commands;
  for (std::size_t i = 0; i < shape.pipeline; ++i) {
    commands += "*2\r\n$4\r\nINCR\r\n$15\r\nbare:statistics\r\n";
  }
  asio::streambuf replies;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto req = parser.release();
    http::response<http::string_body> res{http::status::ok, 11};
    res.keep_alive(req.keep_alive());
    if (req.target() == "/id") {
      res.set(http::field::content_type, "application/json");
      res.body() = idDocument;
    } else {
      for (std::size_t t = 0; t < shape.trips; ++t) {
        co_await asio::async_write(redis, asio::buffer(commands), asio::use_awaitable);
        for (std::size_t i = 0; i < shape.pipeline; ++i) {
          const auto n =
              co_await asio::async_read_until(redis, replies, "\r\n", asio::use_awaitable);
          replies.consume(n);
        }
      }
      std::string reply(shape.reply, 'r');
      envelopeWork(keys, req.body(), reply);
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = std::move(reply);
    }
    res.prepare_payload();
    co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, unsigned short redisPort,
                                 const Keys& keys, const std::string& idDocument, Shape shape) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(),
                   session(std::move(socket), redisPort, keys, idDocument, shape), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT REDIS_PORT [THREADS]\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto redisPort = static_cast<unsigned short>(std::atoi(argv[2]));
  const unsigned threads =
      argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2 * vevuzezu::usableCores();
  const Shape shape{fromEnvironment("TRIPS", 1), fromEnvironment("PIPELINE", 1),
                    fromEnvironment("REPLY", 600)};

  Keys keys;
  randombytes_buf(keys.serverSecret.data(), keys.serverSecret.size());
  crypto_scalarmult_base(keys.peerPublic.data(), keys.serverSecret.data());
  crypto_sign_keypair(keys.signPublic.data(), keys.signSecret.data());
  randombytes_buf(keys.digest.data(), keys.digest.size());
  crypto_sign_detached(keys.signature.data(), nullptr, keys.digest.data(), keys.digest.size(),
                       keys.signSecret.data());
  (void)algorithms();
  auto pair = vevuzezu::NewKeyPair();
  if (!pair) {
    std::fprintf(stderr, "key pair: %s\n", pair.error().what().c_str());
    return 1;
  }
  const std::string idDocument = "{\"publicKey\":\"" + pair->Public + "\"}\n";

  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(ioc, acceptLoop(acceptor, redisPort, keys, idDocument, shape), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
