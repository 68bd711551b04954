// Cost of the request envelope: ProcessInbound + ProcessOutbound for one small request,
// on the native path and on the general (RNP) path, against the floor of the same
// request's public-key primitives done directly with libsodium (3 X25519, 1 Ed25519
// signature, 1 Ed25519 verification). Also shows the cost with every key parsed again on
// each call, which is what the key caches save, and the cost with two previous server keys
// configured (a key change), for a request sealed to the current key and to a previous one.
//
// bench_envelope [RUNS=300]
// Prints figures; asserts nothing.

#include "vevuzezu/asymcrypt/native/envelope.hpp"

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
  auto sealTo = [&](const std::string& serverPublic) {
    auto sealed = vevuzezu::AsymEncryptAndSign(serverPublic, clientKp->Private, plain);
    if (!sealed) fail(sealed.error().what());
    vevuzezu::PackedServerMessage packed;
    packed.set_from(clientKp->Public);
    packed.set_payload(sealed->Data);
    packed.set_signature(sealed->Signature);
    return packed.SerializeAsString();
  };
  const std::string body = sealTo(serverKp->Public);
  vevuzezu::FromServerMessage response;
  response.set_uuid_ack("bench-request");

  // After a key change: the same server with two earlier pairs it still opens requests with.
  auto oldKp = vevuzezu::NewKeyPair();
  auto olderKp = vevuzezu::NewKeyPair();
  if (!oldKp || !olderKp) fail("key generation");
  vevuzezu::server::Identity rotated;
  rotated.ServerKp = *serverKp;
  if (auto st = rotated.setPreviousKeys({*olderKp, *oldKp}); !st) fail(st.error().what());
  const std::string toPrevious = sealTo(oldKp->Public);
  auto rotatedEnvelope = [&](const std::string& b) {
    auto in = rotated.ProcessInbound(b);
    if (!in) fail(in.error().what());
    auto out = rotated.ProcessOutbound(in->message.from(), response, in->previousKey);
    if (!out) fail(out.error().what());
  };

  auto envelope = [&] {
    auto in = srv.ProcessInbound(body);
    if (!in) fail(in.error().what());
    auto out = srv.ProcessOutbound(in->message.from(), response);
    if (!out) fail(out.error().what());
  };

  // Each figure for the native path (the default) and for the general path (RNP), in
  // the same run, beside the floor measured in between.
  struct Figures {
    double cached, inbound, outbound, uncached, rotatedCurrent, rotatedPrevious;
  };
  auto measure = [&](vevuzezu::pgp::OpenPgpPath path) {
    vevuzezu::pgp::setOpenPgpPath(path);
    vevuzezu::dropCachedKeyRings();
    envelope();  // fills the key caches
    Figures f{};
    f.cached = microsPerRun(runs, envelope);
    f.inbound = microsPerRun(runs, [&] {
      if (auto in = srv.ProcessInbound(body); !in) fail(in.error().what());
    });
    f.outbound = microsPerRun(runs, [&] {
      if (auto out = srv.ProcessOutbound(clientKp->Public, response); !out)
        fail(out.error().what());
    });
    f.uncached = microsPerRun(runs / 3 + 1, [&] {
      vevuzezu::dropCachedKeyRings();
      envelope();
    });
    rotatedEnvelope(toPrevious);  // the previous key's caches
    f.rotatedCurrent = microsPerRun(runs, [&] { rotatedEnvelope(body); });
    f.rotatedPrevious = microsPerRun(runs, [&] { rotatedEnvelope(toPrevious); });
    return f;
  };
  const Figures native = measure(vevuzezu::pgp::OpenPgpPath::automatic);
  // The floor: the same public-key work with libsodium, nothing else.
  const double floor = kestobench::cryptoFloorMicros(runs * 4);
  const Figures general = measure(vevuzezu::pgp::OpenPgpPath::general);

  std::printf("%-34s %10s %10s\n", "us per request", "native", "RNP");
  std::printf("%-34s %10.1f %10.1f\n", "envelope (keys cached)", native.cached, general.cached);
  std::printf("%-34s %10.1f %10.1f\n", "  ProcessInbound", native.inbound, general.inbound);
  std::printf("%-34s %10.1f %10.1f\n", "  ProcessOutbound", native.outbound, general.outbound);
  std::printf("%-34s %10.1f %10.1f\n", "envelope (keys parsed per call)", native.uncached,
              general.uncached);
  std::printf("%-34s %10.1f %10.1f\n", "2 previous keys, to the current", native.rotatedCurrent,
              general.rotatedCurrent);
  std::printf("%-34s %10.1f %10.1f\n", "2 previous keys, to a previous", native.rotatedPrevious,
              general.rotatedPrevious);
  std::printf("%-34s %10.1f\n", "primitive floor (libsodium)", floor);
  std::printf("%-34s %10.2f %10.2f   (target for native <= 1.5)\n", "ratio cached/floor",
              native.cached / floor, general.cached / floor);
  std::printf("%-34s %10.2f %10.2f\n", "ratio uncached/floor", native.uncached / floor,
              general.uncached / floor);
  return 0;
}
