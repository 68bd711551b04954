// Commands per second through the store client's pool: N coroutines on a few threads,
// each sending INCR after INCR, for pool sizes 1 and 8. Starts its own redis-server on
// a free loopback port (or uses the address given as the first argument). Prints
// figures; asserts nothing.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vevuzezu/server/store/store_client.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives redis-server the
// environment of this process.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vevuzezu::server::StoreClient;
using vevuzezu::server::StoreOptions;

// Port 0 in the zeroed address makes the kernel choose an unused loopback port, and getsockname
// reads the choice back. The socket is closed before returning so that redis-server can bind the
// same number.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Owns a child redis-server and its scratch directory. An object that was never started keeps pid
// -1 and an empty dir, so its destructor does nothing; that is the case when main is given an
// address.
struct LocalRedis {
  pid_t pid = -1;
  std::string address;
  std::filesystem::path dir;

  bool start() {
    dir = std::filesystem::temp_directory_path() /
          ("kesto-bench-redis-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int port = freePort();
    address = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port),
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     dir.string(),
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--logfile",
                                     (dir / "redis.log").string()};
    // The pointers lead into the strings of args, so args must stay alive and unchanged until the
    // spawn call. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Success means the child was launched, not that it accepts connections yet; main finds that
    // out with PING.
    return ::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~LocalRedis() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // Waiting reaps the child and ensures that it has stopped using the directory before the
      // directory is removed.
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  LocalRedis local;
  std::string address;
  if (argc > 1) {
    address = argv[1];
  } else {
    if (!local.start()) {
      std::fprintf(stderr, "cannot start redis-server\n");
      return 1;
    }
    address = local.address;
  }

  asio::io_context ioc;
  // The threads start before any coroutine exists. Without the guard, run() would find no work and
  // return at once.
  auto work = asio::make_work_guard(ioc);
  // hardware_concurrency may return 0 when the count is unknown, so the floor of 2 also covers
  // that case.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });

  std::printf("store client: INCR round trips, %u io threads, redis at %s\n", threads,
              address.c_str());
  std::printf("%6s %10s %12s %14s\n", "pool", "coroutines", "commands/s", "mean latency");
  for (std::size_t poolSize : {std::size_t{1}, std::size_t{8}}) {
    StoreOptions o;
    o.address = address;
    o.poolSize = poolSize;
    auto client = StoreClient::create(ioc.get_executor(), o);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().what().c_str());
      return 1;
    }
    // Wait until the store answers (it may still be starting).
    bool up = false;
    // At most 200 tries with 25 ms between them, so about 5 s of sleeping plus the time the PINGs
    // take.
    for (int i = 0; i < 200 && !up; ++i) {
      // Carries the result from an io thread to this one. Blocking on the future also keeps the
      // locals captured by reference alive until the handler has run. A coroutine that throws
      // delivers false and counts as no answer.
      std::promise<bool> answered;
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<bool> { co_return (co_await (*client)->command("PING")).ok(); },
          [&](std::exception_ptr, bool ok) { answered.set_value(ok); });
      up = answered.get_future().get();
      if (!up) std::this_thread::sleep_for(25ms);
    }
    if (!up) {
      std::fprintf(stderr, "redis-server does not answer\n");
      return 1;
    }
    // Each round has its own counters, which the coroutines hold by reference. The round may
    // therefore end only once running reaches 0, and a coroutine lowers it as its last use of
    // them.
    for (int coroutines : {1, 16, 256}) {
      std::atomic<bool> stop{false};
      std::atomic<long> done{0};
      std::atomic<long> failed{0};
      std::atomic<int> running{coroutines};
      for (int c = 0; c < coroutines; ++c) {
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
              while (!stop.load(std::memory_order_relaxed)) {
                auto r = co_await (*client)->command("INCR", "bench:counter");
                (r ? done : failed).fetch_add(1, std::memory_order_relaxed);
              }
              running.fetch_sub(1);
            },
            asio::detached);
      }
      // The clock is read again after the last coroutine has finished, so commands completed after
      // stop is set count in both done and the elapsed time.
      const auto begin = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(2s);
      stop = true;
      while (running.load() > 0) std::this_thread::sleep_for(1ms);
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // Failed commands are left out of the rate. Each coroutine has one command in flight at a
      // time, so mean latency is coroutines divided by rate: 16 coroutines at 80,000 commands/s
      // give 200 us.
      const double rate = static_cast<double>(done.load()) / secs;
      std::printf("%6zu %10d %12.0f %11.1f us%s\n", poolSize, coroutines, rate,
                  rate > 0 ? 1e6 * coroutines / rate : 0.0,
                  failed.load() ? " (some commands failed)" : "");
    }
  }
  // No coroutine is left by now. The threads must be joined before their std::thread objects are
  // destroyed, or the program would terminate.
  work.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  return 0;
}
