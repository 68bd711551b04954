#pragma once
// Round trips to the store and commands run by the store, per kind of request: each
// request is sent alone on one keep-alive connection, and two counters are read before
// and after it: the server's kestosrv_store_round_trips_total on its metrics listener (each
// wait of the request for the store: a command alone, or commands pipelined together;
// kestosrv_store_commands_total for a server that does not count them) and the store's own
// total_commands_processed (INFO stats), which also counts what a script calls. Both counters see
// the server's background work too (the health watch asks the store once a second), so each kind's
// figure is the median of several requests. A pull's settling runs once its reply was
// written, after the client has it: the counters are read only after a pause.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"

namespace kestobench {

// The value of the first sample of `name` in a Prometheus text page; -1 when absent.
inline double metricValue(const std::string& page, const std::string& name) {
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// One blocking keep-alive HTTP connection to the loopback.
class HttpLine {
 public:
  explicit HttpLine(unsigned short port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Sends the bytes of a whole request (postRequest) and reads the answer: its status.
  int send(const std::string& raw) {
    boost::asio::write(socket_, boost::asio::buffer(raw));
    return read().first;
  }
  std::string get(const std::string& target) {
    boost::asio::write(
        socket_, boost::asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    return read().second;
  }

 private:
  std::pair<int, std::string> read() {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    return {static_cast<int>(parser.get().result_int()), parser.get().body()};
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// total_commands_processed of the redis-server at `port`, read on a connection of its own
// (the INFO itself counts once, which the caller subtracts).
class RedisCommands {
 public:
  explicit RedisCommands(unsigned short port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  std::int64_t total() {
    boost::asio::write(socket_, boost::asio::buffer(std::string("INFO stats\r\n")));
    boost::asio::streambuf buf;
    boost::asio::read_until(socket_, buf, "\r\n");
    std::istream in(&buf);
    std::string header;
    std::getline(in, header);  // $<length>
    const std::size_t length = std::stoul(header.substr(1));
    const std::size_t have = buf.size();
    if (have < length + 2)
      boost::asio::read(socket_, buf, boost::asio::transfer_exactly(length + 2 - have));
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "total_commands_processed:";
    const auto at = body.find(key);
    return at == std::string::npos ? -1 : std::stoll(body.substr(at + key.size()));
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
};

struct TripFigures {
  double roundTrips = -1;  // median per request
  double commands = -1;    // median per request, as the store counts them
};

// Per request of `requests` (each preceded by `before`'s requests, not counted): the
// round trips and store commands it cost. `metricsPort` 0 or `redisPort` 0: that figure
// is not measured.
inline TripFigures countTrips(unsigned short port, unsigned short metricsPort,
                              unsigned short redisPort, const std::vector<std::string>& requests,
                              const std::vector<std::string>& before = {}) {
  HttpLine line(port);
  std::optional<HttpLine> metrics;
  if (metricsPort != 0) metrics.emplace(metricsPort);
  std::optional<RedisCommands> redis;
  if (redisPort != 0) redis.emplace(redisPort);
  // A pipeline of commands is one round trip; a server that counts no round trips of its
  // own sends one command at a time.
  auto trips = [&] {
    if (!metrics) return 0.0;
    const auto page = metrics->get("/metrics");
    const double t = metricValue(page, "kestosrv_store_round_trips_total");
    return t >= 0 ? t : metricValue(page, "kestosrv_store_commands_total");
  };
  std::vector<double> t, c;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i < before.size()) line.send(before[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double t0 = trips();
    const std::int64_t c0 = redis ? redis->total() : 0;
    line.send(requests[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double t1 = trips();
    const std::int64_t c1 = redis ? redis->total() : 0;
    t.push_back(t1 - t0);
    c.push_back(static_cast<double>(c1 - c0 - 1));
  }
  TripFigures f;
  if (metrics) f.roundTrips = percentile(t, 50);
  if (redis) f.commands = percentile(c, 50);
  return f;
}

}  // namespace kestobench
