// The health probe over a real store client and redis-server: however many probes come
// at once or in a row, the store sees at most one PING a second (counted by Redis itself),
// and a store that stops answering turns the probe false within the PING's deadline.

#include "kestosrv/admin/health_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "kestosrv/admin/store_outage.hpp"
#include "tests/support/redis_server.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace {

namespace asio = boost::asio;
using kestosrv::admin::HealthProbe;
using kestotest::RedisServer;
using namespace std::chrono_literals;

// Whether one probe found the store ok.
asio::awaitable<bool> foundOk(std::shared_ptr<HealthProbe> probe) {
  co_return co_await probe->check() == HealthProbe::Health::ok;
}

// PINGs the server answered since its statistics were last reset.
long pingsSeen(const RedisServer& redis) {
  const std::string info = redis.command({"INFO", "commandstats"}).str();
  const auto at = info.find("cmdstat_ping:calls=");
  if (at == std::string::npos) return 0;
  return std::stol(info.substr(at + 19));
}

class HealthProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    vevuzezu::server::StoreOptions options;
    options.address = redis_.address();
    options.poolSize = 1;
    options.commandTimeout = 3000ms;
    auto client = vevuzezu::server::StoreClient::create(ioc_.get_executor(), options);
    ASSERT_TRUE(client.ok());
    client_ = std::move(*client);
    probe_ =
        HealthProbe::create(ioc_.get_executor(), [this]() -> asio::awaitable<vevuzezu::Status> {
          auto reply = co_await client_->command("PING");
          if (!reply) co_return std::move(reply).error();
          co_return vevuzezu::Status{};
        });
  }
  void TearDown() override {
    client_->close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // `n` probes at once, each from a strand of its own as the admin connections do: whether
  // each found the store ok.
  std::vector<bool> probe(int n) {
    std::vector<std::future<bool>> futures;
    for (int i = 0; i < n; ++i) {
      futures.push_back(asio::co_spawn(asio::make_strand(ioc_), foundOk(probe_), asio::use_future));
    }
    std::vector<bool> results;
    for (auto& f : futures) results.push_back(f.get());
    return results;
  }

  RedisServer redis_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<vevuzezu::server::StoreClient> client_;
  std::shared_ptr<HealthProbe> probe_;
};

TEST_F(HealthProbeTest, ConcurrentAndRepeatedProbesShareOnePingASecond) {
  redis_.command({"CONFIG", "RESETSTAT"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(20), std::vector<bool>(20, true));
  EXPECT_EQ(pingsSeen(redis_), 1);
  // Probes in a row for a while: a new PING only once the last result is a second old.
  int rounds = 0;
  while (pingsSeen(redis_) < 3 && std::chrono::steady_clock::now() - start < 20s) {
    EXPECT_EQ(probe(5), std::vector<bool>(5, true));
    ++rounds;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(pingsSeen(redis_), 3) << "the kept result never ran out";
  EXPECT_LE(pingsSeen(redis_), elapsed / 1s + 1) << rounds << " rounds";
  EXPECT_EQ(static_cast<long>(probe_->pings()), pingsSeen(redis_));
}

TEST_F(HealthProbeTest, AStoreThatStopsAnsweringIsUnhealthyWithinTheDeadline) {
  // Probes until every one of a batch says `healthy`; the bound only keeps a broken probe
  // from hanging the test.
  const auto settlesAt = [&](bool healthy) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (probe(4) == std::vector<bool>(4, healthy)) return true;
    }
    return false;
  };
  EXPECT_TRUE(settlesAt(true));
  // Accepts connections, answers nothing: the PING outlives its deadline.
  redis_.pause();
  EXPECT_TRUE(settlesAt(false));
  redis_.resume();
  EXPECT_TRUE(settlesAt(true));
  redis_.stop();
  EXPECT_TRUE(settlesAt(false));
  // Why it failed is kept for the outage's log line.
  EXPECT_FALSE(probe_->failure().empty());
  redis_.start();
  EXPECT_TRUE(settlesAt(true));
  EXPECT_EQ(probe_->failure(), "");
}

// An outage logs two lines, whatever number of failed verdicts it spans: one when it
// begins, one with its length when it ends.
TEST(StoreOutage, OneLineWhenTheStoreGoesAndOneWhenItIsBack) {
  using kestosrv::admin::StoreOutage;
  const auto t0 = StoreOutage::Clock::time_point{} + 1000s;
  const struct {
    const char* name;
    std::vector<std::pair<bool, std::chrono::seconds>> verdicts;  // reachable, at t0 + s
    // The lines, in order, as "<level> <message>".
    std::vector<std::string> lines;
  } cases[] = {
      {"all well", {{true, 0s}, {true, 1s}, {true, 2s}}, {}},
      {"an outage of 75 s",
       {{true, 0s}, {false, 1s}, {false, 2s}, {false, 3s}, {true, 76s}, {true, 77s}},
       {"error store unreachable: connection refused", "info store reachable again after 1m15s"}},
      {"down from the first verdict",
       {{false, 0s}, {false, 1s}, {true, 5s}},
       {"error store unreachable: connection refused", "info store reachable again after 5s"}},
      {"two outages",
       {{true, 0s}, {false, 1s}, {true, 2s}, {false, 3s}, {true, 13s}},
       {"error store unreachable: connection refused", "info store reachable again after 1s",
        "error store unreachable: connection refused", "info store reachable again after 10s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOutage outage;
    EXPECT_EQ(outage.reachable(), std::nullopt);
    std::vector<std::string> lines;
    for (const auto& [reachable, at] : c.verdicts) {
      if (auto line = outage.observe(reachable, "connection refused", t0 + at)) {
        lines.push_back(std::string(vevuzezu::log::levelName(line->level)) + " " + line->message);
      }
      EXPECT_EQ(outage.reachable(), reachable);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
