// The operators' listener of the real kestosrv binary over a real redis-server: the
// /metrics page as promtool reads it and as its counters follow the requests, /healthz
// following the store, and the admin paths kept off the public listener.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.hpp"
#include "tests/support/kestosrv_process.hpp"
#include "tests/support/prometheus_text.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/tcp_sockets.hpp"
#include "tests/support/test_client.hpp"

namespace {

using kestotest::httpRequest;
using kestotest::KestosrvProcess;
using kestotest::RedisServer;
using kestotest::TempDir;
using kestotest::TestClient;
using namespace std::chrono_literals;

// Waits (up to `limit`) for `done`; the limit only keeps a broken server from hanging the
// test, it measures nothing.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<KestosrvProcess> startServer(KestosrvProcess::Options o) {
  auto server = std::make_unique<KestosrvProcess>(std::move(o));
  if (!server->waitForPort()) {
    ADD_FAILURE() << "server did not start:\n" << server->output() << server->errors();
  }
  return server;
}

// The samples of a page: the text before a sample's value (name and labels, as written)
// to the value's text.
std::map<std::string, std::string> samples(const std::string& page) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < page.size()) {
    auto end = page.find('\n', at);
    if (end == std::string::npos) end = page.size();
    const std::string line = page.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

double value(const std::map<std::string, std::string>& s, const std::string& key) {
  const auto it = s.find(key);
  if (it == s.end()) {
    ADD_FAILURE() << "no sample " << key;
    return -1;
  }
  return std::stod(it->second);
}

std::string requests(const char* endpoint, const char* outcome) {
  return std::string("kestosrv_requests_total{endpoint=\"") + endpoint + "\",outcome=\"" + outcome +
         "\"}";
}

std::string refusals(const char* reason) {
  return std::string("kestosrv_envelope_refusals_total{reason=\"") + reason + "\"}";
}

TEST(AdminListener, MetricsPagePassesPromtoolAndCountsWhatHappens) {
  auto srv = startServer({});
  ASSERT_NE(srv->metricsPort(), 0);
  const int admin = srv->metricsPort();
  const TestClient client(srv->port(), TestClient::fetchServerKey(srv->port()));

  const auto scrape = [&] {
    const auto reply = httpRequest(admin, "GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return reply.body;
  };
  const auto before = samples(scrape());

  vevuzezu::ToServerMessage pull;
  pull.add_pull_request()->set_lookup_key("metrics-test-key");
  vevuzezu::ToServerMessage noReplyKey = pull;
  noReplyKey.set_from("");

  // Each request, and the samples it must raise by one.
  const struct {
    const char* name;
    std::function<int()> send;
    std::vector<std::string> raised;
  } cases[] = {
      {"the server card",
       [&] { return httpRequest(srv->port(), "GET", "/id").status; },
       {requests("/id", "2xx")}},
      {"a pull", [&] { return client.post(client.seal(pull)).status; }, {requests("/msg", "2xx")}},
      {"a body that is no envelope",
       [&] { return client.post("not an envelope").status; },
       {requests("/msg", "4xx"), refusals("malformed")}},
      {"an envelope sealed by another key than the server's",
       [&] {
         const TestClient stranger(srv->port(), client.keys().Public);
         return client.post(stranger.seal(pull)).status;
       },
       {requests("/msg", "4xx"), refusals("not_opened")}},
      {"a request naming no reply key",
       [&] { return client.post(client.sealAsIs(noReplyKey)).status; },
       {requests("/msg", "4xx"), refusals("no_reply_key")}},
      {"a path nobody registered",
       [&] { return httpRequest(srv->port(), "GET", "/no/such/page?x=1").status; },
       {requests("other", "2xx")}},
  };
  std::map<std::string, double> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(c.send(), 0);
    for (const auto& key : c.raised) {
      if (!expected.contains(key)) expected[key] = value(before, key);
      expected[key] += 1;
    }
  }
  // A session counts its request once the answer is written, which the client may see a
  // moment before.
  std::string page;
  EXPECT_TRUE(eventually([&] {
    page = scrape();
    const auto now = samples(page);
    for (const auto& [key, v] : expected) {
      if (now.contains(key) && std::stod(now.at(key)) < v) return false;
    }
    return true;
  }));
  const auto after = samples(page);
  for (const auto& [key, v] : expected) EXPECT_EQ(value(after, key), v) << key;
  // What no case raised stays where it was.
  for (const auto* key : {"undecodable", "signer_mismatch"}) {
    EXPECT_EQ(value(after, refusals(key)), value(before, refusals(key))) << key;
  }
  EXPECT_EQ(value(after, requests("/id", "4xx")), value(before, requests("/id", "4xx")));

  // Each /msg request above was timed, and the buckets add up to the count.
  const std::string msgCount = "kestosrv_request_duration_seconds_count{endpoint=\"/msg\"}";
  EXPECT_EQ(value(after, msgCount), value(before, msgCount) + 4);
  EXPECT_EQ(value(after, "kestosrv_request_duration_seconds_bucket{endpoint=\"/msg\",le=\"+Inf\"}"),
            value(after, msgCount));
  // The pull went to the store.
  EXPECT_GT(value(after, "kestosrv_store_commands_total"),
            value(before, "kestosrv_store_commands_total"));
  EXPECT_EQ(value(after, "kestosrv_long_polls_waiting"), 0);
  EXPECT_GT(value(after, "process_resident_memory_bytes"), 0);
  EXPECT_GT(value(after, "process_open_fds"), 0);
  EXPECT_GT(value(after, "process_cpu_seconds_total"), 0);

  const auto [status, verdict] = kestotest::promtoolCheckMetrics(page);
  EXPECT_EQ(status, 0) << "promtool check metrics:\n" << verdict << "\npage:\n" << page;
}

TEST(AdminListener, PathsAndMethods) {
  auto srv = startServer({});
  const int admin = srv->metricsPort();
  const struct {
    const char* name;
    int port;
    const char* method;
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"metrics are not public", srv->port(), "GET", "/metrics", 404, "404 page not found\n"},
      {"health is not public", srv->port(), "GET", "/healthz", 404, "404 page not found\n"},
      {"the public catch-all is not on the admin listener", admin, "GET", "/", 404,
       "404 page not found\n"},
      {"nor are the public endpoints", admin, "GET", "/id", 404, "404 page not found\n"},
      {"health", admin, "GET", "/healthz?verbose=1", 200, "ok\n"},
      {"health's head", admin, "HEAD", "/healthz", 200, ""},
      {"writing to metrics", admin, "POST", "/metrics", 405, "405 method not allowed\n"},
      {"deleting health", admin, "DELETE", "/healthz", 405, "405 method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = httpRequest(c.port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(reply.headers.at("Allow"), "GET, HEAD");
    }
  }
  // A request with a body is refused before the body is read.
  EXPECT_EQ(httpRequest(admin, "GET", "/metrics", {}, std::string(100, 'x')).status, 413);
}

TEST(AdminListener, HealthFollowsTheStore) {
  RedisServer redis;
  KestosrvProcess::Options o;
  o.withRedis = false;
  o.env["KESTOSRV__STORAGE"] = "redis://" + redis.address();
  auto srv = startServer(o);
  const int admin = srv->metricsPort();
  const auto healthIs = [&](int status, const std::string& body) {
    return eventually([&] {
      const auto reply = httpRequest(admin, "GET", "/healthz");
      return reply.status == status && reply.body == body;
    });
  };
  EXPECT_TRUE(healthIs(200, "ok\n"));
  // A store that takes every connection but answers nothing.
  redis.pause();
  EXPECT_TRUE(healthIs(503, "store unavailable\n"));
  redis.resume();
  EXPECT_TRUE(healthIs(200, "ok\n"));
  redis.stop();
  EXPECT_TRUE(healthIs(503, "store unavailable\n"));
  // The relay itself still answers.
  EXPECT_EQ(httpRequest(srv->port(), "GET", "/id").status, 200);
}

// Connections that never finish their request head must not lock the health checker out:
// with every slot (16) held by one, the one that has waited longest gives way to a probe.
TEST(AdminListener, UnfinishedHeadsGiveWayToAProbe) {
  auto srv = startServer({});
  const int admin = srv->metricsPort();
  std::vector<std::unique_ptr<kestotest::RawConnection>> heads;
  for (int i = 0; i < 16; ++i) {
    heads.push_back(std::make_unique<kestotest::RawConnection>(admin));
    ASSERT_TRUE(heads.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return kestotest::serverHeldConnections(admin) == 16; }));
  int status = 0;
  try {
    status = httpRequest(admin, "GET", "/healthz").status;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "probe refused: " << e.what();
  }
  EXPECT_EQ(status, 200);
  // The newest heads still hold their slots: only the oldest made room.
  EXPECT_TRUE(heads.back()->established());
  EXPECT_TRUE(eventually([&] { return !heads.front()->established(); }));
}

TEST(AdminListener, EmptyMetricsPortTurnsTheListenerOff) {
  // The configuration file names a port for it; the environment's empty value wins.
  const kestotest::ReservedPort reserved;
  const std::string port = std::to_string(reserved.port());
  const struct {
    const char* name;
    std::string envPort;
    bool listening;
  } cases[] = {{"the environment's port", port, true}, {"empty", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "config" / "kestosrv.json")
        << nlohmann::json{{"metricsport", port}, {"metricsaddress", "127.0.0.1"}}.dump();
    KestosrvProcess::Options o;
    o.workDir = dir.path();
    o.env["KESTOSRV__METRICSPORT"] = c.envPort;
    auto srv = startServer(o);
    // The admin listener opens before the public one: once that answers, it is there.
    bool listening = false;
    for (const auto& s : kestotest::tcpSocketsOn(reserved.port())) {
      if (s.remotePort == 0) listening = true;
    }
    EXPECT_EQ(listening, c.listening);
    if (c.listening) {
      EXPECT_EQ(httpRequest(reserved.port(), "GET", "/healthz").status, 200);
    }
    EXPECT_EQ(httpRequest(srv->port(), "GET", "/id").status, 200);
  }
}

}  // namespace
