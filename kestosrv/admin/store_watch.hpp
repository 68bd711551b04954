#pragma once
// Keeps the store's health probe going when nobody asks for /healthz, so that an idle
// server still notices its store going away: one check a second, on a strand of its own.
// A check inside the probe's keep time reuses the kept verdict, so the store still sees
// at most one probe a second however many /healthz requests come meanwhile. Each verdict
// goes to the outage log (store_outage.hpp) and to up(), which /metrics reads.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>

#include "kestosrv/admin/health_probe.hpp"
#include "kestosrv/admin/store_outage.hpp"
#include "vevuzezu/log/logger.hpp"

namespace kestosrv::admin {

class StoreWatch : public std::enable_shared_from_this<StoreWatch> {
 public:
  static constexpr std::chrono::steady_clock::duration kInterval = std::chrono::seconds(1);

  // Starts checking at once. `log` must outlive the watch's last check.
  static std::shared_ptr<StoreWatch> start(boost::asio::any_io_executor ex,
                                           std::shared_ptr<HealthProbe> probe,
                                           const vevuzezu::log::Logger& log);

  // Ends the checks; a check under way logs nothing more. Thread-safe, idempotent. Call it
  // before the store's connections are closed at shutdown, which would read as an outage.
  void stop();

  // Whether the store answered the latest check; nullopt before the first one ended.
  // Thread-safe.
  std::optional<bool> up() const;

 private:
  StoreWatch(boost::asio::any_io_executor ex, std::shared_ptr<HealthProbe> probe,
             const vevuzezu::log::Logger& log);
  boost::asio::awaitable<void> run();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // on strand_
  std::shared_ptr<HealthProbe> probe_;
  const vevuzezu::log::Logger& log_;
  StoreOutage outage_;       // on strand_
  std::atomic<int> up_{-1};  // -1 unknown, 0 down, 1 up
  std::atomic<bool> stopped_{false};
};

}  // namespace kestosrv::admin
