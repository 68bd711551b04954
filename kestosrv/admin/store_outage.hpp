#pragma once
// Turns the health probe's verdicts into the two log lines of a store outage: one when the
// store stops answering, one when it answers again, with how long it was away. Every
// verdict in between says nothing, so an outage costs two lines however many commands
// fail during it. A store that answers but is full counts as reachable: /healthz tells
// that apart.

#include <chrono>
#include <optional>
#include <string>

#include "vevuzezu/log/logger.hpp"

namespace kestosrv::admin {

class StoreOutage {
 public:
  using Clock = std::chrono::steady_clock;

  struct Line {
    vevuzezu::log::Level level;
    std::string message;
  };

  // The line for one verdict seen at `now`, if it changes what is known: "store
  // unreachable: " + `why` (level error) when the store stops answering, including on the
  // first verdict; "store reachable again after " + the outage's length (level info) when
  // it answers again. The first verdict, when it is good, says nothing: start-up has
  // already shown the store was there.
  std::optional<Line> observe(bool reachable, const std::string& why, Clock::time_point now);

  // Whether the latest verdict was good; nullopt before the first.
  std::optional<bool> reachable() const { return reachable_; }

 private:
  std::optional<bool> reachable_;
  Clock::time_point since_{};  // the first verdict of the outage under way
};

}  // namespace kestosrv::admin
