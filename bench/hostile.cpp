// Hostile-client figures against a running kestosrv on loopback. Prints figures, asserts
// nothing. bench/hostile.sh starts redis-server, the collector and the server for it.
//
//   bench_hostile collector DELAY_MS            a Loki stand-in on 127.0.0.1:3100 that
//                                               answers 204 after DELAY_MS (runs until killed)
//   bench_hostile hashing PORT [SECONDS=10]     GET /id latency and pulls/s, alone and with
//                                               16 clients sending password invitations
//   bench_hostile lookups PORT PID REDIS_PORT [KEYS=20000]
//                                               one pull naming KEYS lookup keys: status,
//                                               time, store commands, server CPU
//   bench_hostile idload PORT [SECONDS=5]       GET /id: p50/p99 latency and requests/s
//   bench_hostile drip PORT CONNECTIONS [SECONDS=80] [GAP=10] [PAUSE_MS=1000]
//                                               CONNECTIONS clients each sending a body one
//                                               octet every GAP seconds (reconnecting
//                                               PAUSE_MS after being closed) while a
//                                               newcomer asks GET /id each second: newcomers
//                                               refused
//   bench_hostile slowheads ADMIN_PORT [SECONDS=32] [CONNECTIONS=16] [HOLD=4]
//                                               CONNECTIONS clients that never finish their
//                                               request head, each replaced after HOLD
//                                               seconds (at once when closed), while a probe
//                                               asks GET /healthz each second: probes refused
//   bench_hostile halfclose PORT REDIS_PORT     a store, a pull and a long poll, each sent
//                                               with Connection: close and then the sending
//                                               side shut down: what each was answered, and
//                                               what the store holds afterwards

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "bench/bench_support.hpp"
#include "bench/http_client.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

using kestobench::Connection;
using kestobench::IdFigures;
using kestobench::millisSince;
using kestobench::sampleId;

// Turns a failed result into an exception, which main reports before exiting with 1.
vevuzezu::KeyPair newKeys() {
  auto kp = vevuzezu::NewKeyPair();
  if (!kp) throw std::runtime_error(kp.error().what());
  return *kp;
}

void hashing(unsigned short port, int seconds) {
  const std::string serverKey = kestobench::fetchServerKey(port);
  const auto client = newKeys();
  vevuzezu::ToServerMessage pull;
  pull.add_pull_request()->set_lookup_key("bench-empty-key");
  // Sealed once and resent unchanged, so the client's own encryption work stays out of the
  // measured rounds.
  const std::string pullBody = kestobench::seal(client, serverKey, pull);
  std::vector<std::string> invitations;
  // The count must match the number of invitation clients started below, since client i sends
  // invitations[i].
  for (int i = 0; i < 16; ++i) {
    vevuzezu::ToServerMessage inv;
    inv.mutable_invitation()->set_step(1);
    inv.mutable_invitation()->set_payload("bench card " + std::to_string(i));
    inv.mutable_invitation()->set_password("bench password");
    inv.mutable_invitation()->set_shortcode_len(12);
    invitations.push_back(kestobench::seal(client, serverKey, inv));
  }

  // The first round is the baseline. The second adds the invitation clients to the same pull load,
  // so the two printed lines can be compared directly.
  for (const bool withInvitations : {false, true}) {
    // The flag and counters are new for each round and captured by reference, so all threads must
    // be joined before this scope ends.
    std::atomic<bool> stop{false};
    std::atomic<long> pulls{0}, created{0}, busy{0}, other{0};
    std::vector<std::thread> load;
    for (int c = 0; c < 4; ++c) {
      load.emplace_back([&] {
        Connection conn(port);
        while (!stop) {
          // Only a 200 counts towards pulls/s; any other status is dropped and the loop goes
          // straight on.
          if (conn.exchange(http::verb::post, "/msg", pullBody).first == 200) ++pulls;
        }
      });
    }
    if (withInvitations) {
      for (int i = 0; i < 16; ++i) {
        // i is captured by value because the loop changes it while the thread is still running.
        load.emplace_back([&, i] {
          Connection conn(port);
          while (!stop) {
            const auto [status, retry] =
                conn.exchange(http::verb::post, "/msg", invitations[static_cast<std::size_t>(i)]);
            if (status == 200) {
              ++created;
            } else if (status == 503) {
              ++busy;
              // A well-behaved client waits as told; the bench waits in small steps so
              // that it stops in time.
              const int wait = retry.empty() ? 1 : std::atoi(retry.c_str());
              // With "2" in the header the deadline is two seconds away and is reached in naps of
              // 20 ms, so a stop is noticed within about one nap. Text that is not a number
              // becomes 0, which means no wait.
              const auto until = Clock::now() + std::chrono::seconds(wait);
              while (!stop && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
            } else {
              ++other;
            }
          }
        });
      }
    }
    IdFigures id;
    // The sampler writes id from its own thread; it may be read only after the join below.
    std::thread sampler([&] { id = sampleId(port, stop); });
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    // Taken before the joins, so the time threads spend on their last exchange does not stretch
    // the divisor.
    const double took = millisSince(start) / 1000.0;
    sampler.join();
    for (auto& t : load) t.join();
    std::printf(
        "%-34s /id p50 %7.2f ms  p99 %7.2f ms  (%zu samples) | pulls %7.1f/s | invitations "
        "created %ld, 503 %ld, other %ld\n",
        withInvitations ? "with 16 password-invitation clients" : "alone", id.p50, id.p99,
        id.samples, static_cast<double>(pulls) / took, created.load(), busy.load(), other.load());
  }
}

long redisCommandsProcessed(unsigned short redisPort) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), redisPort});
  // A command in the Redis protocol: an array of two strings, each preceded by its length in
  // bytes, 4 for INFO and 5 for stats.
  const std::string cmd = "*2\r\n$4\r\nINFO\r\n$5\r\nstats\r\n";
  asio::write(s, asio::buffer(cmd));
  std::string text;
  char buf[8192];
  // "$<len>\r\n" then the text; read until the field shows up with its line end.
  while (text.find("total_commands_processed:") == std::string::npos ||
         text.find("\r\n", text.find("total_commands_processed:")) == std::string::npos) {
    // Returns whatever has arrived, possibly half a number, hence the wait for the line end. A
    // closed connection throws, which also ends the loop.
    const auto n = s.read_some(asio::buffer(buf));
    text.append(buf, n);
  }
  // 25 is the length of "total_commands_processed:", so the offset lands on the first digit; stol
  // then stops at the carriage return.
  const auto at = text.find("total_commands_processed:") + 25;
  return std::stol(text.substr(at));
}

void lookups(unsigned short port, int pid, unsigned short redisPort, int keys) {
  const std::string serverKey = kestobench::fetchServerKey(port);
  const auto client = newKeys();
  vevuzezu::ToServerMessage pull;
  for (int i = 0; i < keys; ++i) {
    // The index makes every key different, so no two lookups in the request name the same key.
    pull.add_pull_request()->set_lookup_key("lookup-key-" + std::to_string(i));
  }
  const std::string body = kestobench::seal(client, serverKey, pull);
  // Opened before the readings start, so connecting is not part of the measured time.
  Connection conn(port);
  const long before = redisCommandsProcessed(redisPort);
  const double cpuBefore = kestobench::cpuSeconds(pid);
  const auto t = Clock::now();
  const auto [status, retry] = conn.exchange(http::verb::post, "/msg", body);
  const double took = millisSince(t);
  // Read before the second INFO, so that query does not fall inside the CPU interval.
  const double cpu = kestobench::cpuSeconds(pid) - cpuBefore;
  // Less the INFO of the second reading itself.
  const long commands = redisCommandsProcessed(redisPort) - before - 1;
  std::printf(
      "pull of %d lookup keys (%zu-byte request): status %d in %.1f ms, %ld store commands, "
      "server CPU %.3f s\n",
      keys, body.size(), status, took, commands, cpu);
}

void idload(unsigned short port, int seconds) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> all;
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      Connection conn(port);
      // Each thread collects into its own vector and merges once at the end, so the lock is never
      // taken while requests are being timed.
      std::vector<double> ms;
      while (!stop) {
        const auto t = Clock::now();
        conn.exchange(http::verb::get, "/id");
        ms.push_back(millisSince(t));
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), ms.begin(), ms.end());
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Measured after the joins, because the requests that finish after the stop are in the total as
  // well.
  const double took = millisSince(start) / 1000.0;
  const std::size_t n = all.size();
  std::printf("GET /id over 4 connections: %.1f requests/s, p50 %.2f ms, p99 %.2f ms\n",
              static_cast<double>(n) / took, kestobench::percentile(all, 50),
              kestobench::percentile(all, 99));
}

// A Loki stand-in that takes its time: reads each request whole, waits, answers 204.
void collector(int delayMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3100);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port already in use ends the process here with status 1, without passing through main's
  // handler.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("collector on 127.0.0.1:3100");
    std::exit(1);
  }
  std::atomic<long> pushes{0};
  std::printf("collector on 127.0.0.1:3100, 204 after %d ms\n", delayMs);
  // Output to a file or pipe is buffered, and the loop below never returns, so the line could
  // otherwise stay unseen.
  std::fflush(stdout);
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    // One thread per connection, so the delay on one does not hold up the others. Detaching is
    // possible although pushes is a local, since this function never returns.
    std::thread([c, delayMs, &pushes] {
      std::string buf;
      char chunk[65536];
      for (;;) {
        const auto head = buf.find("\r\n\r\n");
        if (head != std::string::npos) {
          std::size_t length = 0;
          const auto cl = buf.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". The match must lie before the blank line, so
          // the same text inside a body is ignored; without the header the length stays 0.
          if (cl != std::string::npos && cl < head) length = std::stoul(buf.substr(cl + 16));
          // The 4 covers the blank line's "\r\n\r\n". With head at 120 and a length of 300, the
          // request is complete at 424 bytes; until then the loop reads on.
          if (buf.size() >= head + 4 + length) {
            // Removes just this request and keeps any bytes of the next one.
            buf.erase(0, head + 4 + length);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
            if (::write(c, reply.data(), reply.size()) < 0) break;
            ++pushes;
            // Checks the buffer again before reading, since a further request may already be there
            // and a read could then block for nothing.
            continue;
          }
        }
        const auto n = ::read(c, chunk, sizeof chunk);
        // Zero means the peer closed the connection, a negative value an error; both end the
        // thread's loop.
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(c);
    }).detach();
  }
}

// A raw client socket to 127.0.0.1:port, for clients that misbehave on purpose.
class RawSocket {
 public:
  explicit RawSocket(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }
  void shutdownSending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // Whether the server closed (or reset) the connection, waiting up to `wait` for it and
  // dropping whatever it sent.
  bool closedByServer(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    char buf[4096];
    for (;;) {
      if (fd_ < 0) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  // Everything the server sends until it closes, or `limit` passes.
  std::string receiveAll(std::chrono::milliseconds limit) {
    std::string out;
    const auto until = Clock::now() + limit;
    char buf[65536];
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string statusLineOf(const std::string& answer) {
  if (answer.empty()) return "no answer";
  return answer.substr(0, answer.find("\r\n"));
}

// Asks `head` on a fresh connection each second for `seconds`, while `attack` runs on
// `attackers` threads until told to stop; prints how many asks went unanswered.
void underAttack(
    unsigned short port, const std::string& head, int seconds, int attackers,
    const std::function<void(const std::atomic<bool>& stop, std::atomic<long>& closed)>& attack,
    const char* what) {
  std::atomic<bool> stop{false};
  std::atomic<long> closed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < attackers; ++i) threads.emplace_back([&] { attack(stop, closed); });
  // The attackers take every slot first.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int refused = 0;
  std::vector<double> answeredMs;
  for (int i = 0; i < seconds; ++i) {
    const auto next = Clock::now() + std::chrono::seconds(1);
    const auto t = Clock::now();
    RawSocket c(port);
    const std::string answer = c.send(head) ? c.receiveAll(std::chrono::seconds(5)) : "";
    if (answer.rfind("HTTP/1.1 200", 0) == 0) {
      answeredMs.push_back(millisSince(t));
    } else {
      ++refused;
    }
    std::this_thread::sleep_until(next);
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::printf(
      "%s: refused %d of %d; answered p50 %.1f ms; attackers' connections closed by the "
      "server %ld\n",
      what, refused, seconds, kestobench::percentile(answeredMs, 50), closed.load());
}

void drip(unsigned short port, int connections, int seconds, int gap, int pauseMs) {
  const auto attack = [port, gap, pauseMs](const std::atomic<bool>& stop,
                                           std::atomic<long>& closed) {
    const std::string head =
        "POST /msg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
    while (!stop) {
      RawSocket c(port);
      if (!c.send(head)) {
        ++closed;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      bool open = true;
      while (open && !stop) {
        if (!c.send("x")) break;
        for (int i = 0; open && !stop && i < gap * 10; ++i) {
          open = !c.closedByServer(std::chrono::milliseconds(100));
        }
      }
      if (!stop) {
        ++closed;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      }
    }
  };
  char what[160];
  std::snprintf(what, sizeof what,
                "%d connections each sending a body octet every %d s, back %d ms after being "
                "closed; GET /id each second for %d s",
                connections, gap, pauseMs, seconds);
  underAttack(port, "GET /id HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", seconds,
              connections, attack, what);
}

void slowHeads(unsigned short port, int seconds, int connections, int hold) {
  const auto attack = [port, hold](const std::atomic<bool>& stop, std::atomic<long>& closed) {
    while (!stop) {
      RawSocket c(port);
      if (!c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
        ++closed;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      bool open = true;
      for (int i = 0; open && !stop && i < hold * 10; ++i) {
        open = !c.closedByServer(std::chrono::milliseconds(100));
      }
      if (!open) ++closed;
    }
  };
  char what[160];
  std::snprintf(what, sizeof what,
                "%d unfinished heads, each replaced after %d s; GET /healthz each second for %d s",
                connections, hold, seconds);
  underAttack(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
              seconds, connections, attack, what);
}

long redisInteger(unsigned short redisPort, const std::vector<std::string>& args) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), redisPort});
  std::string cmd = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) cmd += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  asio::write(s, asio::buffer(cmd));
  std::string reply;
  char c;
  while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
    s.read_some(asio::buffer(&c, 1));
    reply += c;
  }
  return reply[0] == ':' ? std::stol(reply.substr(1)) : -1;
}

void halfClose(unsigned short port, unsigned short redisPort) {
  const std::string serverKey = kestobench::fetchServerKey(port);
  const auto client = newKeys();
  const std::string key = "halfclose-" + std::to_string(::getpid());
  const std::string mailbox = "msg:" + key;
  // Sends `request` with Connection: close, shuts the sending side, and reads the answer.
  const auto exchange = [&](const char* what, const vevuzezu::ToServerMessage& request) {
    const std::string body = kestobench::seal(client, serverKey, request);
    RawSocket c(port);
    const auto t = Clock::now();
    c.send("POST /msg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    c.shutdownSending();
    const std::string answer = c.receiveAll(std::chrono::seconds(40));
    const double took = millisSince(t);
    const auto bodyAt = answer.find("\r\n\r\n");
    const std::size_t octets = bodyAt == std::string::npos ? 0 : answer.size() - bodyAt - 4;
    std::printf(
        "half-close after %-26s %-24s (%5zu-octet body) after %7.1f ms; messages stored "
        "for the key: %ld\n",
        what, statusLineOf(answer).c_str(), octets, took,
        redisInteger(redisPort, {"ZCARD", mailbox}));
  };
  vevuzezu::ToServerMessage store;
  auto* m = store.add_messages();
  m->set_destination(key);
  m->set_payload("half-closed hello");
  store.set_uuid("halfclose-store");
  exchange("a store of one message:", store);
  vevuzezu::ToServerMessage pull;
  pull.add_pull_request()->set_lookup_key(key);
  exchange("a pull that finds it:", pull);
  // What a pull found but could not hand over is leased, then comes back: wait it out.
  vevuzezu::ToServerMessage longPoll;
  longPoll.add_pull_request()->set_lookup_key(key + "-empty");
  longPoll.set_timeout(30);
  exchange("a 30 s long poll:", longPoll);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "collector" && argc > 2) {
      collector(std::atoi(argv[2]));
    } else if (mode == "hashing" && argc > 2) {
      hashing(static_cast<unsigned short>(std::atoi(argv[2])), argc > 3 ? std::atoi(argv[3]) : 10);
    } else if (mode == "lookups" && argc > 4) {
      lookups(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
              static_cast<unsigned short>(std::atoi(argv[4])),
              argc > 5 ? std::atoi(argv[5]) : 20000);
    } else if (mode == "idload" && argc > 2) {
      idload(static_cast<unsigned short>(std::atoi(argv[2])), argc > 3 ? std::atoi(argv[3]) : 5);
    } else if (mode == "drip" && argc > 3) {
      drip(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
           argc > 4 ? std::atoi(argv[4]) : 80, argc > 5 ? std::atoi(argv[5]) : 10,
           argc > 6 ? std::atoi(argv[6]) : 1000);
    } else if (mode == "slowheads" && argc > 2) {
      slowHeads(static_cast<unsigned short>(std::atoi(argv[2])), argc > 3 ? std::atoi(argv[3]) : 32,
                argc > 4 ? std::atoi(argv[4]) : 16, argc > 5 ? std::atoi(argv[5]) : 4);
    } else if (mode == "halfclose" && argc > 3) {
      halfClose(static_cast<unsigned short>(std::atoi(argv[2])),
                static_cast<unsigned short>(std::atoi(argv[3])));
    } else {
      std::fprintf(stderr, "usage: see the comment at the top of bench/hostile.cpp\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_hostile %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  return 0;
}
