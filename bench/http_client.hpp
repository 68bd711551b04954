#pragma once
// The client side shared by the hostile-client benchmarks: one keep-alive connection doing
// requests one after another, and GET /id latency sampled on its own connection.

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"

namespace kestobench {

class Connection {
 public:
  explicit Connection(unsigned short port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Status and the Retry-After header of one exchange.
  std::pair<int, std::string> exchange(boost::beast::http::verb verb, const std::string& target,
                                       const std::string& body = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    return {static_cast<int>(parser.get().result_int()),
            std::string(parser.get()[http::field::retry_after])};
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline double millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct IdFigures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
};

// /id latency sampled every 5 ms on one connection until `stop`.
inline IdFigures sampleId(unsigned short port, const std::atomic<bool>& stop) {
  Connection c(port);
  std::vector<double> ms;
  while (!stop) {
    const auto t = std::chrono::steady_clock::now();
    c.exchange(boost::beast::http::verb::get, "/id");
    ms.push_back(millisSince(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  IdFigures f;
  f.samples = ms.size();
  f.p50 = percentile(ms, 50);
  f.p99 = percentile(ms, 99);
  f.max = ms.empty() ? 0 : ms.back();
  return f;
}

}  // namespace kestobench
