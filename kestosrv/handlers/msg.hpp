#pragma once
// "/msg": the one endpoint clients talk through. A POST carries a sealed request; it is
// opened with the server identity, routed, and the response sealed for the sender is the
// body. A GET serves "form.html" from the working directory.

#include <cstdint>
#include <string_view>

#include "kestosrv/config/config.hpp"
#include "kestosrv/http/exchange.hpp"
#include "vevuzezu/server/identity/identity.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace kestosrv::handlers {

// The configuration key of the largest request body read into memory, in bytes. A larger
// body is answered 413 without being read.
inline constexpr std::string_view kBodyLimitKey = "bodylimit";
inline constexpr std::int64_t kDefaultBodyLimit = 64LL << 20;

// The "bodylimit" setting; missing, unusable or not positive gives the default.
std::uint64_t bodyLimitSetting(const config::Config& config);

// The handler. `srv` and `router` must outlive serving; both are only read here and are
// safe to use from every request at once. The route runs with the client's going away as
// its cancellation, so a long poll ends when its connection closes.
http::Handler makeMsgHandler(const vevuzezu::server::Identity& srv,
                             vevuzezu::server::RedisRouter& router);

}  // namespace kestosrv::handlers
