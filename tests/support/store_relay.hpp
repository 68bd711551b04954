#pragma once
// A TCP relay on 127.0.0.1 between a client of the store and a real redis-server, for
// tests of what a client does when the store executed a command but its reply never came
// back: the relay passes everything through until it is armed, then lets one chosen
// command reach the store and loses what the store answers to it.
//
// One thread per relayed connection; the relay serves tests, not load.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestotest {

class StoreRelay {
 public:
  // Listens on a loopback port of its own (port 0, read back) and relays to
  // 127.0.0.1:`upstreamPort`. Throws std::runtime_error when it cannot listen.
  explicit StoreRelay(int upstreamPort);
  ~StoreRelay();
  StoreRelay(const StoreRelay&) = delete;
  StoreRelay& operator=(const StoreRelay&) = delete;

  // "127.0.0.1:<port>", as StoreOptions::address takes it.
  std::string address() const;

  enum class Loss {
    // Once the store has answered, both sides of that connection are closed: the reply
    // is lost with the connection.
    drop,
    // The store's answer is held back for `delay`, then sent on with whatever followed
    // it: the client has given up waiting long before it arrives.
    late,
  };
  // Arms the relay: the next command whose octets contain `needle` goes to the store,
  // and its reply is lost as `how` says. Only one loss is armed at a time.
  void loseReplyTo(std::string needle, Loss how,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Waits until the armed loss has happened (the store has answered the chosen command
  // and the relay has kept the answer back); false when `limit` passed first.
  bool waitLost(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void acceptLoop();
  void relay(int client);

  int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::string needle_;  // empty: nothing armed
  Loss how_ = Loss::drop;
  std::chrono::milliseconds delay_{0};
  bool lost_ = false;
  std::uint64_t arming_ = 0;  // counts loseReplyTo calls
  std::vector<std::thread> relays_;
  std::vector<int> open_;  // sockets of live relays, shut down on destruction
};

}  // namespace kestotest
