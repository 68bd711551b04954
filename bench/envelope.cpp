// Cost of the request envelope: ProcessInbound + ProcessOutbound for one small request,
// against the floor of the same request's public-key primitives done directly with
// libsodium (3 X25519, 1 Ed25519 signature, 1 Ed25519 verification). Also shows the
// cost with every key parsed again on each call, which is what the key caches save.
// Prints figures; asserts nothing.

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_support.hpp"
#include "vevuzezu/asymcrypt/asymcrypt.hpp"
#include "vevuzezu/asymcrypt/keycache.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"
#include "vevuzezu/server/identity/identity.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double microsPerRun(int runs, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return elapsed / runs;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "envelope bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  if (sodium_init() < 0) fail("sodium_init");
  auto serverKp = vevuzezu::NewKeyPair();
  auto clientKp = vevuzezu::NewKeyPair();
  if (!serverKp || !clientKp) fail("key generation");

  vevuzezu::server::Identity srv;
  srv.ServerKp = *serverKp;

  // A small request (about 300 octets of plaintext), sealed once as a client would.
  vevuzezu::ToServerMessage request;
  request.set_from(clientKp->Public);
  request.set_uuid("bench-request");
  for (int i = 0; i < 3; ++i)
    request.add_pull_request()->set_lookup_key(std::string(40, static_cast<char>('a' + i)));
  std::string plain;
  request.SerializeToString(&plain);
  auto sealed = vevuzezu::AsymEncryptAndSign(serverKp->Public, clientKp->Private, plain);
  if (!sealed) fail(sealed.error().what());
  vevuzezu::PackedServerMessage packed;
  packed.set_from(clientKp->Public);
  packed.set_payload(sealed->Data);
  packed.set_signature(sealed->Signature);
  std::string body;
  packed.SerializeToString(&body);
  vevuzezu::FromServerMessage response;
  response.set_uuid_ack("bench-request");

  auto envelope = [&] {
    auto in = srv.ProcessInbound(body);
    if (!in) fail(in.error().what());
    auto out = srv.ProcessOutbound(in->from(), response);
    if (!out) fail(out.error().what());
  };
  envelope();  // fills the key caches
  const double cached = microsPerRun(runs, envelope);
  const double inboundOnly = microsPerRun(runs, [&] {
    if (auto in = srv.ProcessInbound(body); !in) fail(in.error().what());
  });
  const double outboundOnly = microsPerRun(runs, [&] {
    if (auto out = srv.ProcessOutbound(clientKp->Public, response); !out) fail(out.error().what());
  });
  const double uncached = microsPerRun(runs / 3 + 1, [&] {
    vevuzezu::dropCachedKeyRings();
    envelope();
  });

  // The floor: the same public-key work with libsodium, nothing else.
  const double floor = kestobench::cryptoFloorMicros(runs * 4);

  std::printf("envelope (keys cached)        : %9.1f us/request\n", cached);
  std::printf("  of which ProcessInbound      : %9.1f us\n", inboundOnly);
  std::printf("  of which ProcessOutbound     : %9.1f us\n", outboundOnly);
  std::printf("envelope (keys parsed per call): %9.1f us/request\n", uncached);
  std::printf("primitive floor (libsodium)   : %9.1f us/request\n", floor);
  std::printf("ratio cached/floor            : %9.2f (target <= 3)\n", cached / floor);
  std::printf("ratio uncached/floor          : %9.2f\n", uncached / floor);
  return 0;
}
