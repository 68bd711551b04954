// Load on "/msg": pre-sealed requests over keep-alive loopback connections, N at once for
// a bounded time. Prints requests/s, p50/p99 latency and the server's CPU time per
// request next to the public-key floor of one request, for empty requests, store + pull
// requests with a delivery receipt, and the two half and half. Then, with METRICS_PORT
// (the server's metrics listener) and REDIS_PORT in the environment, the round trips to
// the store and the commands the store runs for each kind of request, one request at a
// time (bench/round_trips.hpp).
//
// bench_load PORT SERVER_PID [CONNECTIONS=16] [SECONDS=10] [PAYLOAD=256]
// PAYLOAD is the size in bytes of the message each store + pull request stores and takes
// back; larger ones (64 KiB, a picture) show the heap's behaviour with big blocks.
// With FRESH=N in the environment, N requests of each kind are sealed beforehand and each
// is sent once (a server with its replay check on refuses a request it has seen); a run
// then ends after SECONDS or N requests, whichever comes first.
//
// With TLS_CA=FILE the server is spoken to over HTTPS (its certificate verified against
// FILE); with NEW_CONNECTIONS=1 every request goes on a connection of its own (connect and
// handshake counted in its latency, and in the server's CPU per request), closed with a
// reset once answered so that the client's ports do not run out in TIME_WAIT. With
// EMPTY_ONLY set, only the empty requests are sent.

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "bench/bench_support.hpp"
#include "bench/round_trips.hpp"

using Clock = std::chrono::steady_clock;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

struct Transport {
  asio::ssl::context* tls = nullptr;  // HTTPS when set
  bool newConnections = false;        // one connection per request
};

template <class Stream>
asio::awaitable<std::unique_ptr<Stream>> open(asio::io_context& ioc, unsigned short port,
                                              asio::ssl::context* tls) {
  const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), port};
  if constexpr (std::is_same_v<Stream, Tls>) {
    auto stream = std::make_unique<Tls>(ioc, *tls);
    co_await stream->next_layer().async_connect(at, asio::use_awaitable);
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
  } else {
    auto stream = std::make_unique<asio::ip::tcp::socket>(ioc);
    co_await stream->async_connect(at, asio::use_awaitable);
    co_return stream;
  }
}

// One client connection (or, with newConnections, one after another) sending requests of
// `pool` until `end`.
template <class Stream>
asio::awaitable<void> client(asio::io_context& ioc, unsigned short port, Transport transport,
                             const std::vector<std::string>& pool, std::size_t offset,
                             Clock::time_point end, kestobench::LoadRun& run) {
  std::unique_ptr<Stream> stream;
  boost::beast::flat_buffer buffer;
  for (std::size_t i = offset; Clock::now() < end; ++i) {
    const auto start = Clock::now();
    if (!stream) {
      stream = co_await open<Stream>(ioc, port, transport.tls);
      buffer.clear();
    }
    co_await asio::async_write(*stream, asio::buffer(pool[i % pool.size()]), asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read(*stream, buffer, parser, asio::use_awaitable);
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    run.latencies.push_back(took.count());
    if (parser.get().result() != http::status::ok || parser.get().body().empty()) ++run.failures;
    if (transport.newConnections) {
      auto& socket = boost::beast::get_lowest_layer(*stream);
      socket.set_option(asio::socket_base::linger(true, 0));
      boost::system::error_code ignored;
      socket.close(ignored);
      stream.reset();
    }
  }
}

kestobench::LoadRun drive(unsigned short port, const std::vector<std::string>& pool,
                          int connections, Clock::time_point end, Transport transport) {
  asio::io_context ioc(1);
  kestobench::LoadRun run;
  for (int c = 0; c < connections; ++c) {
    const auto offset = static_cast<std::size_t>(c) * 7;
    auto done = [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "connection failed: %s\n", x.what());
      }
    };
    if (transport.tls != nullptr) {
      asio::co_spawn(ioc, client<Tls>(ioc, port, transport, pool, offset, end, run), done);
    } else {
      asio::co_spawn(
          ioc, client<asio::ip::tcp::socket>(ioc, port, transport, pool, offset, end, run), done);
    }
  }
  ioc.run();
  return run;
}

// GET /id over TLS: the server's public key.
std::string fetchServerKeyTls(unsigned short port, asio::ssl::context& tls) {
  asio::io_context ioc;
  Tls stream(ioc, tls);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(asio::ssl::stream_base::client);
  return kestobench::readServerKey(stream);
}

void measure(const char* name, unsigned short port, int pid, const std::vector<std::string>& pool,
             int connections, int seconds, double floorMicros, bool once, Transport transport) {
  const double cpuBefore = kestobench::cpuSeconds(pid);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto run = transport.tls != nullptr || transport.newConnections
                 ? drive(port, pool, connections, end, transport)
                 : kestobench::driveLoad(port, pool, connections, end,
                                         std::numeric_limits<std::size_t>::max(), once);
  const std::chrono::duration<double> wall = Clock::now() - start;
  const double cpu = kestobench::cpuSeconds(pid) - cpuBefore;
  const auto n = run.latencies.size();
  std::printf("%s: %d connections%s%s, %.1f s\n", name, connections,
              transport.tls != nullptr ? ", https" : "",
              transport.newConnections ? ", a new connection per request" : ", keep-alive",
              wall.count());
  std::printf("  requests            : %zu (%ld failed)\n", n, run.failures);
  std::printf("  requests/s          : %.0f\n", static_cast<double>(n) / wall.count());
  std::printf("  latency p50 / p99   : %.2f ms / %.2f ms\n",
              kestobench::percentile(run.latencies, 50) / 1000,
              kestobench::percentile(run.latencies, 99) / 1000);
  const double perRequest = n ? cpu / static_cast<double>(n) * 1e6 : 0;
  std::printf("  server CPU/request  : %.0f us (floor %.0f us, ratio %.2f)\n", perRequest,
              floorMicros, floorMicros > 0 ? perRequest / floorMicros : 0);
}

unsigned short portFrom(const char* variable) {
  const char* v = std::getenv(variable);
  return v != nullptr ? static_cast<unsigned short>(std::atoi(v)) : 0;
}

// `n` requests made by `make(i)`, sealed for the server.
std::vector<std::string> sealedRequests(const vevuzezu::KeyPair& client,
                                        const std::string& serverKey, int n,
                                        const std::function<vevuzezu::ToServerMessage(int)>& make) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(kestobench::postRequest(kestobench::seal(client, serverKey, make(i))));
  }
  return out;
}

vevuzezu::ToServerMessage storeOf(const std::string& lookupKey, std::size_t payload) {
  vevuzezu::ToServerMessage r;
  r.set_uuid("trips-" + lookupKey);
  auto* m = r.add_messages();
  m->set_destination(lookupKey);
  m->set_payload(std::string(payload, 'p'));
  m->set_signature(std::string(64, 's'));
  m->set_server_delivery_uuid("trips-receipt-" + lookupKey);
  return r;
}

vevuzezu::ToServerMessage pullOf(const std::string& lookupKey, std::int64_t timeout = 0) {
  vevuzezu::ToServerMessage r;
  r.add_pull_request()->set_lookup_key(lookupKey);
  r.set_timeout(timeout);
  return r;
}

vevuzezu::ToServerMessage invitationOf(int step, const std::string& tag) {
  vevuzezu::ToServerMessage r;
  auto* inv = r.mutable_invitation();
  inv->set_step(step);
  if (step == 1) {
    inv->set_payload("trips-invitation-" + tag);
    inv->set_shortcode_len(12);
  } else if (step == 2) {
    inv->set_shortcode("no-such-code-" + tag);
  } else {
    vevuzezu::PackedUserMessage answer;
    answer.set_destination("trips-inviter-" + tag);
    answer.set_payload("answer");
    inv->set_payload(answer.SerializeAsString());
    inv->set_timeout(60000);
  }
  return r;
}

void printTrips(unsigned short port, const vevuzezu::KeyPair& client, const std::string& serverKey,
                std::size_t payload) {
  const unsigned short metricsPort = portFrom("METRICS_PORT");
  const unsigned short redisPort = portFrom("REDIS_PORT");
  if (metricsPort == 0 && redisPort == 0) return;
  constexpr int kEach = 7;
  const std::string run = std::to_string(std::time(nullptr));
  auto keyed = [&](const char* kind) {
    return [&, kind](int i) {
      return std::string("trips-") + kind + "-" + run + "-" + std::to_string(i);
    };
  };
  struct Kind {
    const char* name;
    std::vector<std::string> requests;
    std::vector<std::string> before = {};
  };
  const auto storeKey = keyed("store"), pullKey = keyed("pull"), noneKey = keyed("none"),
             bothKey = keyed("both"), pollKey = keyed("poll");
  std::vector<Kind> kinds;
  kinds.push_back({"empty", sealedRequests(client, serverKey, kEach, [](int i) {
                     vevuzezu::ToServerMessage r;
                     r.set_uuid("trips-empty-" + std::to_string(i));
                     return r;
                   })});
  kinds.push_back({"store (with receipt)", sealedRequests(client, serverKey, kEach, [&](int i) {
                     return storeOf(storeKey(i), payload);
                   })});
  kinds.push_back(
      {"pull of one message with receipt",
       sealedRequests(client, serverKey, kEach, [&](int i) { return pullOf(pullKey(i)); }),
       sealedRequests(client, serverKey, kEach,
                      [&](int i) { return storeOf(pullKey(i), payload); })});
  kinds.push_back({"pull of an empty key", sealedRequests(client, serverKey, kEach, [&](int i) {
                     return pullOf(noneKey(i));
                   })});
  kinds.push_back(
      {"store + pull with receipt", sealedRequests(client, serverKey, kEach, [&](int i) {
         auto r = storeOf(bothKey(i), payload);
         r.add_pull_request()->set_lookup_key(bothKey(i));
         return r;
       })});
  kinds.push_back(
      {"long poll, 1 s, nothing comes",
       sealedRequests(client, serverKey, 3, [&](int i) { return pullOf(pollKey(i), 1); })});
  for (int step = 1; step <= 3; ++step) {
    static const char* names[] = {"", "invitation step 1 (store)",
                                  "invitation step 2 (unknown code)", "invitation step 3 (answer)"};
    kinds.push_back({names[step], sealedRequests(client, serverKey, kEach, [&](int i) {
                       return invitationOf(step, run + "-" + std::to_string(i));
                     })});
  }
  std::printf("store round trips and commands per request (median of one at a time):\n");
  std::printf("  %-36s %11s %9s\n", "kind", "round trips", "commands");
  for (const auto& k : kinds) {
    const auto f = kestobench::countTrips(port, metricsPort, redisPort, k.requests, k.before);
    std::printf("  %-36s %11.0f %9.0f\n", k.name, f.roundTrips, f.commands);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID [CONNECTIONS] [SECONDS] [PAYLOAD]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 16;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const std::size_t payload = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 256;

  Transport transport;
  std::unique_ptr<asio::ssl::context> tls;
  if (const char* ca = std::getenv("TLS_CA"); ca != nullptr && *ca != 0) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->load_verify_file(ca);
    tls->set_verify_mode(asio::ssl::verify_peer);
    transport.tls = tls.get();
  }
  if (const char* fresh = std::getenv("NEW_CONNECTIONS"); fresh != nullptr) {
    transport.newConnections = std::atoi(fresh) != 0;
  }
  if (transport.tls != nullptr || transport.newConnections) {
    if (std::getenv("FRESH") != nullptr) {
      std::fprintf(stderr, "FRESH does not go with TLS_CA or NEW_CONNECTIONS\n");
      return 2;
    }
  }
  const std::string serverKey =
      tls ? fetchServerKeyTls(port, *tls) : kestobench::fetchServerKey(port);
  auto client = vevuzezu::NewKeyPair();
  if (!client) {
    std::fprintf(stderr, "key pair: %s\n", client.error().what().c_str());
    return 1;
  }
  const char* fresh = std::getenv("FRESH");
  const int count = fresh != nullptr ? std::max(std::atoi(fresh), 1) : 64;
  const auto pools = kestobench::makeRequestPools(*client, serverKey, payload, count);

  const double floorMicros = kestobench::serverCoreFloorMicros();
  const bool once = fresh != nullptr;
  measure("empty request", port, pid, pools.empty, connections, seconds, floorMicros, once,
          transport);
  if (std::getenv("EMPTY_ONLY") != nullptr) return 0;
  const std::string storePull = "store + pull with receipt (" + std::to_string(payload) + " bytes)";
  measure(storePull.c_str(), port, pid, pools.storePull, connections, seconds, floorMicros, once,
          transport);
  measure("half empty, half store + pull", port, pid, pools.mix, connections, seconds, floorMicros,
          once, transport);
  std::printf("  floor again         : %.0f us\n", kestobench::serverCoreFloorMicros());
  if (!once) printTrips(port, *client, serverKey, payload);
}
