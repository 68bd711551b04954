#pragma once
// Accepting a signed request at most once. The sealing digest is remembered in the store
// under "rpl:<16 octets>" until the request's signature leaves the window, so every
// instance sharing the store refuses a second arrival; older signatures are refused
// outright, so nothing needs remembering longer. Each key costs the store about 118
// octets (measured on Redis 7.0): at 1,000 requests a second and the default window,
// 600,000 keys and about 71 MB.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/router/counters.hpp"
#include "vevuzezu/server/router/store_script.hpp"
#include "vevuzezu/server/store/store_client.hpp"

namespace vevuzezu::server {

// What tells one sealed request from every other: accepted once within the replay
// window, refused when it comes again or comes too late.
struct Admission {
  std::string sealing;        // digest fixed by the sender; empty: cannot be told apart
  std::int64_t signedAt = 0;  // Unix seconds its signature was made
};

class ReplayWindow {
 public:
  // `window` seconds; 0: no check (requests are only counted).
  ReplayWindow(StoreClient& client, Counters& counters, std::int64_t window)
      : client_(client), counters_(counters), window_(window < 0 ? 0 : window) {}

  // Counts the request ("statistics:messages:total"); with an admission, only once it
  // was accepted as new (one round trip with the count on one server). Errors:
  // ErrorCode::replayed (seen before within the window, or signed before it; nothing
  // else touched), or the store's.
  boost::asio::awaitable<Status> admit(const Admission* admission);

  // The check as the first step of a round trip that carries the request's next steps too
  // (one server only): kAcceptOnce with a value of this arrival's own, which the next
  // steps, guarded by it (guard()), find in the mark only when it was accepted. Refused
  // before any command (signed too long ago, framing that cannot be told apart): that
  // refusal. Only for an admission that countsOnly() does not cover.
  struct Step {
    ScriptStep step;
    std::string mark;   // the mark's key
    std::string value;  // this arrival's own value of it
  };
  Result<Step> admitStep(const Admission& admission) const;
  // The answer to the step: accepted, refused as seen before, or the store's error.
  static Status admitted(const Result<Reply>& reply);
  // Makes `step`, one of the scripts kStoreMessages or kLeasePortion, run only when the
  // mark holds `admit`'s value: it then does nothing for a second arrival.
  static void guard(ScriptStep& step, const Step& admit);

  // Whether admit() would only raise the request counter (no check): the caller may then
  // raise it with the request's other first steps instead.
  bool countsOnly(const Admission* admission) const noexcept {
    return admission == nullptr || window_ == 0;
  }

 private:
  Result<std::pair<std::string, std::string>> markOf(const Admission& admission) const;

  StoreClient& client_;
  Counters& counters_;
  const std::int64_t window_;
};

}  // namespace vevuzezu::server
