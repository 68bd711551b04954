#pragma once
// "/msg": the one endpoint clients talk through. A POST carries a sealed request; it is
// opened with the server identity, routed, and the response sealed for the sender is the
// body. A GET serves "form.html" from the working directory.

#include <functional>
#include <string_view>

#include "kestosrv/http/exchange.hpp"
#include "kestosrv/http/path_router.hpp"
#include "vevuzezu/server/identity/identity.hpp"
#include "vevuzezu/server/router/router.hpp"

namespace kestosrv::handlers {

// The error logged for a request refused because it names no key to seal its reply for.
inline constexpr std::string_view kNoReplyKey =
    "request refused: its from names no key to seal the reply for";

// The handler. `srv` and `router` must outlive serving; both are only read here and are
// safe to use from every request at once. The route runs with the client's going away as
// its cancellation, so a long poll ends when its connection closes.
//
// Answers to a POST: the sealed reply (200) when the request was done, an empty sealed
// message included when it had nothing to say; otherwise an empty body with 400 (an
// envelope that does not open, a request naming no usable reply key or beyond the
// limits), 503 and Retry-After (the store failed, or the password hashing is full:
// nothing promised, the request may come again), 500 (any other failure), or nothing at
// all when the client went away.
http::Handler makeMsgHandler(const vevuzezu::server::Identity& srv,
                             vevuzezu::server::RedisRouter& router);

// The screen of a POST body on its way in (the path's BodyRule): a body whose envelope
// announces a `from` key text beyond `srv`'s key text limit is refused with 400 at that
// point, counted and logged as the same refusal once read would be, and its rest is never
// read. `srv` must outlive serving.
std::function<http::BodyScreen()> makeMsgBodyScreen(const vevuzezu::server::Identity& srv);

}  // namespace kestosrv::handlers
