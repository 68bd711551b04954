// Refusals paced by address through the real binary: an address whose requests are
// refused before they arrive whole, again and again, waits for those answers; its other
// requests and other addresses do not.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/prometheus_text.hpp"
#include "tests/support/raw_connection.hpp"

namespace {

using kestotest::httpRequest;
using kestotest::KestosrvProcess;

// An address whose requests are refused before they arrive whole, again and again, waits
// for its refusals' answers: its refusals come at most one per pause per connection.
// Its other requests, and other addresses, are served at once.
TEST(RefusalPacingProcess, AnAddressRefusedAgainAndAgainWaitsForItsAnswers) {
  KestosrvProcess::Options o;
  o.env = {{"KESTOSRV__REFUSALRATE", "1"}, {"KESTOSRV__REFUSALPAUSE", "300"}};
  KestosrvProcess server(o);
  ASSERT_TRUE(server.waitForPort()) << server.output() << server.errors();
  const auto paced = [&](const char* action) {
    return kestotest::MetricsPage(kestotest::scrapeMetrics(server.metricsPort()))
        .value("kestosrv_refusals_paced_total", {{"action", action}})
        .value_or(-1);
  };
  // A head far beyond the header limit: refused with 431 once its first 16 KiB are in.
  const std::string refused =
      "GET /id HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20'000, 'a') + "\r\n\r\n";
  const auto refuse = [&](const char* from) {
    kestotest::RawConnection c(server.port(), std::nullopt, from);
    (void)c.send(refused);
    c.shutdownSending();
    const auto began = std::chrono::steady_clock::now();
    const std::string answer = c.receiveAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer;
    return std::chrono::steady_clock::now() - began;
  };
  // At a rate of one a second, a second refusal soon after the first is past it,
  // however slowly this machine sends them.
  for (int i = 0; i < 2; ++i) refuse("127.0.0.1");
  EXPECT_EQ(paced("paused"), 1);
  // Refused at once no longer: each further refusal waits its pause.
  EXPECT_GE(refuse("127.0.0.1"), std::chrono::milliseconds(250));
  EXPECT_EQ(paced("paused"), 2);
  // The same address's requests that are not refused, and another address's refusals,
  // do not wait.
  EXPECT_EQ(httpRequest(server.port(), "GET", "/id").status, 200);
  refuse("127.0.0.2");
  EXPECT_EQ(paced("paused"), 2);
  EXPECT_EQ(paced("closed"), 0);
}

}  // namespace
