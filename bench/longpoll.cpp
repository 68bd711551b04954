// Long polls held at once on "/msg", then one message stored for each. Prints how many
// polls woke, the wake latency (store request sent → poll answered), the store's
// connections while they wait and the server's memory per waiting poll.
//
// bench_longpoll PORT SERVER_PID REDIS_PORT [POLLS=2000]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/bench_support.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Poll {
  std::string request;  // the sealed pull, HTTP framing included
  std::string store;    // the sealed store request that wakes it
  Clock::time_point storedAt{};
  Clock::time_point answeredAt{};
  bool woke = false;
};

void report(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "%s failed: %s\n", what, x.what());
  }
}

asio::awaitable<void> holdPoll(unsigned short port, Poll& poll, std::size_t emptySize) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(poll.request), asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
  poll.answeredAt = Clock::now();
  // An empty pull answer is a sealed envelope too; one holding the 512-byte message is
  // larger by at least that.
  poll.woke =
      parser.get().result() == http::status::ok && parser.get().body().size() >= emptySize + 512;
}

// Sends the store requests of polls [first, polls.size()) with stride `stride` over one
// keep-alive connection.
asio::awaitable<void> storeAll(unsigned short port, std::vector<Poll>& polls, std::size_t first,
                               std::size_t stride) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  for (std::size_t i = first; i < polls.size(); i += stride) {
    polls[i].storedAt = Clock::now();
    co_await asio::async_write(socket, asio::buffer(polls[i].store), asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
  }
}

long subscribedChannels(int redisPort) {
  const std::string cmd =
      "redis-cli -p " + std::to_string(redisPort) + " PUBSUB CHANNELS 'msgch:bench-lp-*' | wc -l";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  long n = -1;
  if (std::fscanf(f, "%ld", &n) != 1) n = -1;
  pclose(f);
  return n;
}

// Connections the store counts, this query's own left out.
long redisClients(int redisPort) {
  const std::string cmd = "redis-cli -p " + std::to_string(redisPort) +
                          " INFO clients | grep -o 'connected_clients:[0-9]*' | cut -d: -f2";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  long n = -1;
  if (std::fscanf(f, "%ld", &n) != 1) n = -1;
  pclose(f);
  return n - 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID REDIS_PORT [POLLS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int redisPort = std::atoi(argv[3]);
  const std::size_t count = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 2000;

  const std::string serverKey = kestobench::fetchServerKey(port);
  auto client = vevuzezu::NewKeyPair();
  if (!client) {
    std::fprintf(stderr, "key pair: %s\n", client.error().what().c_str());
    return 1;
  }
  std::vector<Poll> polls(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string lookup = "bench-lp-" + std::to_string(i);
    vevuzezu::ToServerMessage pull;
    pull.add_pull_request()->set_lookup_key(lookup);
    pull.set_timeout(900);
    polls[i].request = kestobench::postRequest(kestobench::seal(*client, serverKey, pull));
    vevuzezu::ToServerMessage store;
    store.set_uuid("bench-lp-store-" + std::to_string(i));
    auto* m = store.add_messages();
    m->set_destination(lookup);
    m->set_payload(std::string(512, 'p'));
    m->set_signature(std::string(64, 's'));
    polls[i].store = kestobench::postRequest(kestobench::seal(*client, serverKey, store));
  }

  // The size of a sealed answer that holds no message, from a pull that does not wait.
  std::size_t emptySize = 0;
  {
    vevuzezu::ToServerMessage pull;
    pull.add_pull_request()->set_lookup_key("bench-lp-nothing");
    const std::string body = kestobench::seal(*client, serverKey, pull);
    asio::io_context once;
    asio::ip::tcp::socket socket(once);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(kestobench::postRequest(body)));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    emptySize = res.body().size();
  }

  asio::io_context ioc(1);
  const long rssBefore = kestobench::rssKiB(pid);
  for (auto& poll : polls) {
    asio::co_spawn(ioc, holdPoll(port, poll, emptySize),
                   [](std::exception_ptr e) { report("poll", e); });
  }
  // Drive the connections while waiting until every poll holds its subscription.
  const auto setupStart = Clock::now();
  long held = 0;
  auto lastGrowth = Clock::now();
  while (Clock::now() - setupStart < std::chrono::seconds(300)) {
    ioc.run_for(std::chrono::milliseconds(200));
    const long now = subscribedChannels(redisPort);
    if (now > held) lastGrowth = Clock::now();
    held = now;
    // All held, or no progress for a while (a poll that failed is reported on stderr).
    if (held >= static_cast<long>(count) || Clock::now() - lastGrowth > std::chrono::seconds(10)) {
      break;
    }
  }
  const std::chrono::duration<double> setup = Clock::now() - setupStart;
  const long rssHeld = kestobench::rssKiB(pid);
  const long storeConnections = redisClients(redisPort);

  constexpr std::size_t kStoreConnections = 8;
  for (std::size_t c = 0; c < kStoreConnections; ++c) {
    asio::co_spawn(ioc, storeAll(port, polls, c, kStoreConnections),
                   [](std::exception_ptr e) { report("store", e); });
  }
  ioc.run_for(std::chrono::seconds(120));

  std::vector<double> wake;
  std::size_t woke = 0;
  for (const auto& poll : polls) {
    if (!poll.woke) continue;
    ++woke;
    const std::chrono::duration<double, std::milli> took = poll.answeredAt - poll.storedAt;
    wake.push_back(took.count());
  }
  std::printf("long polls             : %zu requested, %ld subscribed after %.1f s\n", count, held,
              setup.count());
  std::printf("woken by a message     : %zu\n", woke);
  std::printf("wake latency p50 / p99 : %.2f ms / %.2f ms\n", kestobench::percentile(wake, 50),
              kestobench::percentile(wake, 99));
  std::printf("redis connections      : %ld while the polls waited\n", storeConnections);
  std::printf("server memory per poll : %.1f KiB (VmRSS %ld -> %ld KiB)\n",
              count ? static_cast<double>(rssHeld - rssBefore) / static_cast<double>(count) : 0.0,
              rssBefore, rssHeld);
}
