#pragma once
// A tiny HTTP/1.1 server on a free loopback port that stands in for an outside collector
// (Loki) in tests: it records every request it receives and answers each with the reply
// the test chose, or never answers, to exercise time-outs. Keep-alive is supported, so a
// client that reuses its connection sees the same server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestotest {

class HttpCollector {
 public:
  enum class Reply {
    noContent,    // 204, no body
    ok,           // 200 with a small body
    serverError,  // 500 with a small body
    hang,         // read the request, never answer
  };

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  // Listens on 127.0.0.1 on a port chosen by the system; aborts the process on failure.
  HttpCollector();
  ~HttpCollector();
  HttpCollector(const HttpCollector&) = delete;
  HttpCollector& operator=(const HttpCollector&) = delete;

  void setReply(Reply reply);
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/loki/api/v1/push") const;

  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  void acceptLoop();
  void serve(int fd);
  bool readMore(int fd, std::string& buffer);
  bool waitForStop();

  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd, readable once the collector stops
  std::uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Reply reply_ = Reply::noContent;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> openFds_;
};

}  // namespace kestotest
