// What operators see of the real kestosrv binary: the /metrics page read as Prometheus
// reads it (promtool, and a parser of the text format), following an idle server's store
// going away and coming back, WebSocket sessions and handshakes, the password hashing
// queue, refused envelopes in the log, and the Grafana dashboard's queries against a live
// scrape.

// GCC 12 at -O2 warns of false maybe-uninitialized values inside std::regex's automaton
// and Beast's response parser, as inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/msg_requests.hpp"
#include "tests/support/prometheus_text.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_client.hpp"

namespace kestotest {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

// Waits (up to `limit`) for `done`; the limit only keeps a broken server from hanging the
// test, it measures nothing.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<KestosrvProcess> start(KestosrvProcess::Options o = {}) {
  auto server = std::make_unique<KestosrvProcess>(std::move(o));
  if (!server->waitForPort()) {
    ADD_FAILURE() << "server did not start:\n" << server->output() << server->errors();
  }
  return server;
}

// The page, parsed; a malformed page fails the test.
MetricsPage scrape(const KestosrvProcess& server) {
  try {
    return MetricsPage(scrapeMetrics(server.metricsPort()));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return MetricsPage("");
  }
}

double valueOr(const MetricsPage& page, const std::string& name, const Labels& labels = {},
               double missing = -1) {
  return page.value(name, labels).value_or(missing);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A shell command's exit status and output.
std::pair<int, std::string> run(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Operations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    spawned_ = unixNow();
    server_ = start();
    ready_ = unixNow();
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::unique_ptr<KestosrvProcess> server_;
  static double spawned_, ready_;
};

std::unique_ptr<KestosrvProcess> Operations::server_;
double Operations::spawned_ = 0;
double Operations::ready_ = 0;

// Every family of the page is in the README's "what to watch" table and the other way
// round; the page passes promtool; the build, the start time and the request buckets are
// what they should be.
TEST_F(Operations, PageMatchesTheReadmeAndTellsBuildStartAndFastRequests) {
  ASSERT_EQ(httpRequest(server_->port(), "GET", "/id").status, 200);
  // The store's figure comes with the first health probe's verdict, a moment after start.
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = scrapeMetrics(server_->metricsPort());
    return MetricsPage(text).value("kestosrv_store_up").has_value();
  }));
  const auto [status, verdict] = promtoolCheckMetrics(text);
  EXPECT_EQ(status, 0) << "promtool check metrics:\n" << verdict;
  const MetricsPage page(text);

  // The README's table: each row's first cell names figures in backquotes.
  const std::string readme = readFile(std::filesystem::path(KESTO_SOURCE_DIR) / "README.md");
  const auto table = readme.find("| Figure | Why |");
  ASSERT_NE(table, std::string::npos);
  const auto tableEnd = readme.find("\n\n", table);
  std::set<std::string> documented;
  std::istringstream rows(readme.substr(table, tableEnd - table));
  const std::regex name("`([a-z_]+)(\\{[^`]*\\})?`");
  for (std::string row; std::getline(rows, row);) {
    const auto cells = row.find('|', 1);
    const std::string first = row.substr(0, cells);
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) {
      documented.insert((*it)[1]);
    }
  }
  const std::set<std::string> exposed(page.families().begin(), page.families().end());
  EXPECT_EQ(documented, exposed);

  // Build information: one sample, at 1, with the project's version and a commit git knows.
  const auto build = page.of("kestosrv_build_info");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0].value, 1);
  const std::string cmake = readFile(std::filesystem::path(KESTO_SOURCE_DIR) / "CMakeLists.txt");
  std::smatch version;
  ASSERT_TRUE(
      std::regex_search(cmake, version, std::regex("project\\(kestosrv VERSION ([0-9.]+)")));
  EXPECT_EQ(build[0].labels.at("version"), version[1].str());
  const std::string commit = build[0].labels.at("commit");
  std::smatch hash;
  ASSERT_TRUE(std::regex_match(commit, hash, std::regex("([0-9a-f]{12})(-dirty)?"))) << commit;
  const auto [known, gitSays] = run(std::string("git -C '") + KESTO_SOURCE_DIR + "' cat-file -e " +
                                    hash[1].str() + "^{commit}");
  EXPECT_EQ(known, 0) << "git does not know " << commit << ": " << gitSays;

  // Started between the test's spawning it and its first answer; the kernel's boot time
  // has whole seconds.
  const double started = valueOr(page, "process_start_time_seconds");
  EXPECT_GE(started, spawned_ - 2);
  EXPECT_LE(started, ready_ + 2);

  // The buckets start at 100 µs and rise; the last is +Inf and holds every request.
  std::vector<double> bounds;
  double last = -1;
  for (const auto& s : page.of("kestosrv_request_duration_seconds_bucket")) {
    if (s.labels.at("endpoint") != "/id") continue;
    bounds.push_back(s.labels.at("le") == "+Inf" ? HUGE_VAL : std::stod(s.labels.at("le")));
    last = s.value;
  }
  ASSERT_GE(bounds.size(), 2u);
  EXPECT_EQ(bounds.front(), 0.0001);
  EXPECT_TRUE(std::is_sorted(bounds.begin(), bounds.end()));
  EXPECT_EQ(bounds.back(), HUGE_VAL);
  EXPECT_EQ(last, valueOr(page, "kestosrv_request_duration_seconds_count", {{"endpoint", "/id"}}));
  EXPECT_GE(last, 1);
}

// A garbage body is the client's doing: a warning naming the reason, as the refusal
// counter does, and nothing at level error. The warning is the only line of the output
// naming the refusal: the envelope's own code once printed it as well, so each refusal
// showed twice.
TEST_F(Operations, RefusedEnvelopesAreOneWarningEachWithTheirReason) {
  const TestClient client(server_->port(), TestClient::fetchServerKey(server_->port()));
  const TestClient stranger(server_->port(), client.keys().Public);
  vevuzezu::ToServerMessage pull = pullRequest({"warn-key"});
  const auto withReplyKey = [&](std::string key) {
    auto r = pull;
    r.set_from(std::move(key));
    return client.sealAsIs(r);
  };
  const struct {
    const char* name;
    std::string body;
    const char* line;   // the start of the warning
    const char* names;  // the refusal's own text, in that one line only
  } cases[] = {
      {"not an envelope", "GET / HTTP/1.1\r\n\r\n",
       "envelope refused (malformed): ", "unable to parse PackedServerMessage"},
      {"sealed for another key", stranger.seal(pull),
       "envelope refused (not_opened): ", "Message decryption and sign failed: "},
      {"answer asked for another key than the signer's", withReplyKey(stranger.keys().Public),
       "envelope refused (signer_mismatch): ",
       "request refused: its from names another key than the one that signed it"},
      {"no key to answer to", withReplyKey(""),
       "envelope refused (no_reply_key): ", "request refused: its from names no key"},
  };
  const auto linesNaming = [&](const std::string& text) {
    std::istringstream output(server_->output());
    std::size_t n = 0;
    for (std::string line; std::getline(output, line);) n += line.find(text) != line.npos;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string warning = std::string(c.line) + c.names;
    const auto before = count(server_->messages("WRN"), warning);
    const auto named = linesNaming(c.names);
    EXPECT_EQ(client.post(c.body).status, 400);
    EXPECT_TRUE(eventually([&] { return count(server_->messages("WRN"), warning) == before + 1; }))
        << server_->output();
    // Anything else naming it was written before the warning, by the same request.
    EXPECT_EQ(linesNaming(c.names), named + 1) << server_->output();
  }
  EXPECT_EQ(server_->messages("ERR"), std::vector<std::string>{});
}

// An open WebSocket shows in the gauge and is counted upgraded at its 101, not at its end;
// handshakes the WebSocket library refuses (HTTP/1.0, no Host) are counted 4xx.
TEST_F(Operations, WebSocketSessionsAndRefusedHandshakes) {
  namespace websocket = boost::beast::websocket;
  const auto requests = [](const char* endpoint, const char* outcome) {
    return Labels{{"endpoint", endpoint}, {"outcome", outcome}};
  };
  const auto before = scrape(*server_);
  const auto was = [&](const char* e, const char* o) {
    return valueOr(before, "kestosrv_requests_total", requests(e, o));
  };
  ASSERT_EQ(valueOr(before, "kestosrv_websocket_sessions_open"), 0);

  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->port())});
  ws.handshake("127.0.0.1:" + std::to_string(server_->port()), "/echo");
  MetricsPage open("");
  EXPECT_TRUE(eventually([&] {
    open = scrape(*server_);
    return valueOr(open, "kestosrv_websocket_sessions_open") == 1;
  }));
  EXPECT_EQ(valueOr(open, "kestosrv_requests_total", requests("/echo", "upgraded")),
            was("/echo", "upgraded") + 1);

  const std::string handshake =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } refused[] = {
      {"HTTP/1.0", "GET /wsmsg HTTP/1.0\r\nHost: 127.0.0.1\r\n" + handshake},
      {"no Host", "GET /wsmsg HTTP/1.1\r\n" + handshake},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server_->port());
    ASSERT_TRUE(raw.send(c.request));
    const auto answer = raw.receiveResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->substr(9, 3), "400") << *answer;
  }

  ws.close(websocket::close_code::normal);
  MetricsPage after("");
  EXPECT_TRUE(eventually([&] {
    after = scrape(*server_);
    return valueOr(after, "kestosrv_websocket_sessions_open") == 0 &&
           valueOr(after, "kestosrv_requests_total", requests("/wsmsg", "4xx")) ==
               was("/wsmsg", "4xx") + 2;
  }));
  const auto now = [&](const char* e, const char* o) {
    return valueOr(after, "kestosrv_requests_total", requests(e, o));
  };
  EXPECT_EQ(now("/echo", "upgraded"), was("/echo", "upgraded") + 1);
  EXPECT_EQ(now("/wsmsg", "4xx"), was("/wsmsg", "4xx") + 2);
  EXPECT_EQ(now("/wsmsg", "upgraded"), was("/wsmsg", "upgraded"));
  EXPECT_EQ(now("/wsmsg", "abandoned"), was("/wsmsg", "abandoned"));
  EXPECT_EQ(now("/echo", "abandoned"), was("/echo", "abandoned"));
}

// The log shipping figures are there from the start: the queue's gauge, and drops for a
// full queue counted apart from the others.
TEST_F(Operations, LogShippingQueueIsVisible) {
  const auto page = scrape(*server_);
  EXPECT_EQ(page.type("kestosrv_log_queue_lines"), "gauge");
  EXPECT_GE(valueOr(page, "kestosrv_log_queue_lines"), 0);
  std::set<std::string> reasons;
  for (const auto& s : page.of("kestosrv_loki_lines_dropped_total")) {
    reasons.insert(s.labels.at("reason"));
  }
  EXPECT_EQ(reasons, (std::set<std::string>{"breaker_open", "push_failed", "queue_full"}));
  EXPECT_EQ(valueOr(page, "kestosrv_loki_lines_dropped_total", {{"reason", "queue_full"}}), 0);
}

// One selector of a query: a metric name and its label matchers.
struct Matcher {
  std::string label, op, value;
};
struct Selector {
  std::string name;
  std::vector<Matcher> matchers;
};

// The selectors of a PromQL expression whose metric names are this server's
// ("kestosrv_" or "process_"). Strings and range brackets are skipped.
std::vector<Selector> selectorsOf(const std::string& expr) {
  std::vector<Selector> out;
  const std::regex metric("^(kestosrv_|process_)[a-zA-Z0-9_]*");
  const std::regex matcher("\\s*([a-zA-Z_][a-zA-Z0-9_]*)\\s*(=~|!~|!=|=)\\s*\"([^\"]*)\"\\s*,?");
  for (std::size_t at = 0; at < expr.size();) {
    std::smatch m;
    const std::string rest = expr.substr(at);
    const bool boundary =
        at == 0 || !(std::isalnum(static_cast<unsigned char>(expr[at - 1])) || expr[at - 1] == '_');
    if (!boundary || !std::regex_search(rest, m, metric)) {
      ++at;
      continue;
    }
    Selector s{m[0].str(), {}};
    at += m[0].length();
    if (at < expr.size() && expr[at] == '{') {
      const auto close = expr.find('}', at);
      std::string body = expr.substr(at + 1, close - at - 1);
      for (std::smatch mm; std::regex_search(body, mm, matcher); body = mm.suffix()) {
        s.matchers.push_back({mm[1].str(), mm[2].str(), mm[3].str()});
      }
      at = close + 1;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Every query of the dashboard is valid PromQL (promtool reads it as a recording rule),
// names only figures the live page has, and asks only for label values the page shows.
TEST_F(Operations, DashboardQueriesNameWhatTheServerExposes) {
  const auto dashboard = nlohmann::json::parse(
      readFile(std::filesystem::path(KESTO_SOURCE_DIR) / "ops/grafana/kestosrv-dashboard.json"));
  std::vector<std::string> queries;
  for (const auto& panel : dashboard.at("panels")) {
    if (!panel.contains("targets")) continue;
    for (const auto& target : panel.at("targets")) queries.push_back(target.at("expr"));
  }
  ASSERT_GE(queries.size(), 10u);

  // Grafana's variables, as Grafana fills them in.
  const auto filled = [](std::string q) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"$__rate_interval", "1m"}, {"$instance", ".*"}}) {
      for (auto at = q.find(from); at != std::string::npos; at = q.find(from)) {
        q.replace(at, from.size(), to);
      }
    }
    return q;
  };
  TempDir dir;
  {
    std::ofstream rules(dir.path() / "rules.yml");
    rules << "groups:\n  - name: dashboard\n    rules:\n";
    for (std::size_t i = 0; i < queries.size(); ++i) {
      rules << "      - record: dashboard:query" << i
            << "\n        expr: " << nlohmann::json(filled(queries[i])).dump() << "\n";
    }
  }
  const auto [status, verdict] =
      run("promtool check rules '" + (dir.path() / "rules.yml").string() + "'");
  EXPECT_EQ(status, 0) << verdict;

  const auto page = scrape(*server_);
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    const auto selectors = selectorsOf(q);
    EXPECT_FALSE(selectors.empty());
    for (const auto& s : selectors) {
      const auto samples = page.of(s.name);
      EXPECT_FALSE(samples.empty()) << s.name << " is not on the page";
      for (const auto& m : s.matchers) {
        // Variables, and the labels Prometheus adds when it scrapes, are not the page's.
        if (m.value.find('$') != std::string::npos || m.label == "instance" || m.label == "job") {
          continue;
        }
        const std::regex pattern(m.value);
        bool found = false;
        for (const auto& sample : samples) {
          const auto it = sample.labels.find(m.label);
          if (it == sample.labels.end()) continue;
          found = found ||
                  (m.op == "=" ? it->second == m.value : std::regex_match(it->second, pattern));
        }
        EXPECT_TRUE(found) << s.name << "{" << m.label << m.op << "\"" << m.value << "\"}";
      }
    }
  }
}

// With no traffic at all, the store's going away shows in kestosrv_store_up within
// seconds and in one log line; its coming back in one more, with the outage's length.
TEST(OperationsStore, IdleServerNoticesAnOutage) {
  RedisServer redis;
  KestosrvProcess::Options o;
  o.withRedis = false;
  o.env["KESTOSRV__STORAGE"] = "redis://" + redis.address();
  auto server = start(o);
  const auto upIs = [&](double v) {
    return eventually([&] { return valueOr(scrape(*server), "kestosrv_store_up") == v; });
  };
  EXPECT_TRUE(upIs(1));
  EXPECT_EQ(count(server->messages(), "store "), 0u);

  redis.stop();
  EXPECT_TRUE(upIs(0));
  EXPECT_TRUE(eventually([&] {
    return count(server->messages("ERR"), "store unreachable: ") == 1;
  })) << server->output();
  // The probe goes on failing, once a second, without a line each time.
  const double errors = valueOr(scrape(*server), "kestosrv_store_errors_total");
  EXPECT_TRUE(eventually(
      [&] { return valueOr(scrape(*server), "kestosrv_store_errors_total") >= errors + 3; }));
  EXPECT_EQ(count(server->messages("ERR"), "store unreachable: "), 1u);

  redis.start();
  EXPECT_TRUE(upIs(1));
  EXPECT_TRUE(eventually([&] {
    return count(server->messages("INF"), "store reachable again after ") == 1;
  })) << server->output();
  const auto messages = server->messages();
  const std::regex back("store reachable again after ([0-9]+m)?[0-9]+s");
  bool found = false;
  for (const auto& m : messages) found = found || std::regex_match(m, back);
  EXPECT_TRUE(found) << server->output();
  // Nothing else of the outage reached the error level.
  EXPECT_EQ(server->messages("ERR").size(), 1u) << server->output();
}

// Password hashes waiting for the one hashing thread show in the queue's gauge, and the
// gauge is back at zero when they are done.
TEST(OperationsQueues, PasswordHashesWaitingAreVisible) {
  KestosrvProcess::Options o;
  o.env["KESTOSRV__HASHTHREADS"] = "1";
  o.env["KESTOSRV__HASHQUEUE"] = "8";
  auto server = start(o);
  // Sealed first, sent all at once: each takes the hashing thread for a while.
  const TestClient client(server->port(), TestClient::fetchServerKey(server->port()));
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i) {
    bodies.push_back(client.seal(storeStep("card " + std::to_string(i), 8, "pw", 60'000)));
  }
  std::vector<std::future<int>> sent;
  for (const auto& body : bodies) {
    sent.push_back(std::async(std::launch::async, [&] { return client.post(body).status; }));
  }
  double most = 0;
  EXPECT_TRUE(eventually([&] {
    most = std::max(most, valueOr(scrape(*server), "kestosrv_hash_queue_waiting"));
    return most >= 1;
  }));
  for (auto& f : sent) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(valueOr(scrape(*server), "kestosrv_hash_queue_waiting"), 0);
}

}  // namespace
}  // namespace kestotest
