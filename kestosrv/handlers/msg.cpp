#include "kestosrv/handlers/msg.hpp"

#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "kestosrv/handlers/request_json.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/metrics/envelope_metrics.hpp"
#include "vevuzezu/server/identity/envelope_screen.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace kestosrv::handlers {

namespace {

namespace bhttp = boost::beast::http;
using vevuzezu::FromServerMessage;
using vevuzezu::ToServerMessage;

constexpr const char* kFormFile = "form.html";
// When a client turned away may try again: about the time the password hashing pool takes
// to work through its queue, and a short wait for a store that failed (a lost connection
// is opened again by the next command).
constexpr const char* kRetryAfterSeconds = "1";

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// "form.html" of the working directory, whatever it holds; 404 when there is none.
void serveForm(http::Exchange& ex) {
  auto& res = ex.response();
  struct stat st {};
  std::ifstream in;
  if (::stat(kFormFile, &st) == 0 && S_ISREG(st.st_mode)) in.open(kFormFile, std::ios::binary);
  if (!in.is_open()) {
    res.result(bhttp::status::not_found);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    return;
  }
  res.set(bhttp::field::last_modified, httpDate(st.st_mtime));
  const auto since = ex.request()[bhttp::field::if_modified_since];
  if (!since.empty()) {
    const auto t = parseHttpDate(since);
    if (t && st.st_mtime <= *t) {
      res.result(bhttp::status::not_modified);
      return;
    }
  }
  std::ostringstream body;
  body << in.rdbuf();
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.body() = body.str();
}

// Route with the client's going away bound as the cancellation of the routing coroutine.
http::asio::awaitable<vevuzezu::Result<vevuzezu::server::Routed>> routeRequest(
    http::Exchange& ex, vevuzezu::server::RedisRouter& router, ToServerMessage& request,
    const vevuzezu::server::Admission& admission) {
  std::optional<vevuzezu::Result<vevuzezu::server::Routed>> routed;
  const auto executor = co_await http::asio::this_coro::executor;
  co_await http::asio::co_spawn(
      executor,
      [&]() -> http::asio::awaitable<void> {
        // A half-close (partial cancellation) is recorded for the long poll, which lets it
        // reach its wait; nothing else of the request sees it, so it cannot cut a store
        // command or a password hashing short. The first step: nothing was emitted yet,
        // so nothing recorded is lost by the reset.
        co_await http::asio::this_coro::reset_cancellation_state(
            http::asio::enable_partial_cancellation(), http::asio::enable_terminal_cancellation());
        // The router may trim the request while a long poll waits: nothing reads it after.
        routed.emplace(co_await router.Route(std::move(request), &admission));
      },
      http::asio::bind_cancellation_slot(ex.clientGone(), http::asio::use_awaitable));
  co_return std::move(*routed);
}

// The pulled messages leave the store once the reply carrying them reached the client;
// otherwise they wait for the next pull.
http::asio::awaitable<void> settleDelivery(std::shared_ptr<vevuzezu::server::Delivery> delivery,
                                           bool delivered) {
  if (!delivered) {
    co_await delivery->release();
    co_return;
  }
  if (auto st = co_await delivery->confirm(); !st) {
    vevuzezu::server::logger().error(
        "failed to settle a delivered pull, its messages come again: " +
        std::string(st.error().what()));
  }
}

// A refused envelope is the client's doing, not a failure of the server: a warning naming
// the refusal's reason as /metrics does, so that a scanner sending garbage fills neither
// the error level nor anyone's pager.
void logRefusal(const vevuzezu::log::Logger& log, vevuzezu::metrics::EnvelopeRefusal reason,
                std::string_view text) {
  const auto name = vevuzezu::metrics::kEnvelopeRefusalNames[static_cast<std::size_t>(reason)];
  log.warn("envelope refused (" + std::string(name) + "): " + std::string(text));
}

// The level of a routed request's failure: requests refused for what they are (replayed,
// stale, beyond a limit) are warnings, naming why in their text; the rest are the server's
// own failures.
vevuzezu::log::Level failureLevel(const vevuzezu::Error& error) {
  switch (error.code()) {
    case vevuzezu::ErrorCode::replayed:
    case vevuzezu::ErrorCode::limitExceeded:
    case vevuzezu::ErrorCode::unusableKey:
      return vevuzezu::log::Level::warn;
    default:
      return vevuzezu::log::Level::error;
  }
}

// A request that was not done gets a status and an empty body, never a sealed reply: an
// empty sealed reply means "done, nothing to say", and a client reading it so would not
// try again.
void answerFailure(http::Exchange& ex, const vevuzezu::Error& error) {
  auto& res = ex.response();
  switch (error.code()) {
    case vevuzezu::ErrorCode::limitExceeded:
    case vevuzezu::ErrorCode::unusableKey:
      // Will never succeed as it is.
      res.result(bhttp::status::bad_request);
      return;
    case vevuzezu::ErrorCode::busy:
    case vevuzezu::ErrorCode::unavailable:
      // Nothing promised; the same request may come again.
      res.result(bhttp::status::service_unavailable);
      res.set(bhttp::field::retry_after, kRetryAfterSeconds);
      return;
    case vevuzezu::ErrorCode::full:
      // Refused whole: a mailbox at its bound, or a store out of memory. Trying again
      // helps only once the addressee pulled (or the operator made room).
      res.result(bhttp::status::insufficient_storage);
      return;
    case vevuzezu::ErrorCode::replayed:
      // Accepted once already, or signed too long ago: the client seals it anew.
      res.result(bhttp::status::conflict);
      return;
    case vevuzezu::ErrorCode::cancelled: {
      // The client went away: nobody to answer. The connection is closed unanswered.
      ex.closeConnection();
      return;
    }
    case vevuzezu::ErrorCode::denied:
    case vevuzezu::ErrorCode::gone:
    // Outcomes a section answers in its response; one that reaches here is a failure.
    case vevuzezu::ErrorCode::none:
      res.result(bhttp::status::internal_server_error);
      return;
  }
}

}  // namespace

http::Handler makeMsgHandler(const vevuzezu::server::Identity& srv,
                             vevuzezu::server::RedisRouter& router) {
  return [&srv, &router](http::Exchange& ex) -> http::asio::awaitable<void> {
    const auto& log = vevuzezu::server::logger();
    log.info("Serving msg");
    const auto& req = ex.request();
    if (req.method_string() == "GET") {
      serveForm(ex);
      co_return;
    }
    if (req.method_string() != "POST") co_return;

    // The HTTP session read the whole body, within its limit, before calling us.
    auto refusal = vevuzezu::metrics::EnvelopeRefusal::malformed;
    auto inbound = srv.ProcessInbound(req.body(), &refusal);
    if (!inbound) {
      // Not routed and not answered: an envelope that does not open gets no sealed reply.
      logRefusal(log, refusal, inbound.error().what());
      ex.response().result(bhttp::status::bad_request);
      co_return;
    }
    ToServerMessage& request = inbound->message;
    // Opened: the sealed bytes are not needed any more, and a long poll may hold this
    // request for a long time.
    std::string().swap(ex.request().body());
    const bool dump = vevuzezu::log::enabled(vevuzezu::log::Level::debug);
    if (dump) log.debug("Input:" + renderMessageJson(request, srv.plaintextLimit()));

    // The reply goes to the key the request names. One naming none is refused before it is
    // routed: its work (messages taken from the store) would end in a reply nobody reads.
    if (request.from().empty()) {
      vevuzezu::metrics::envelopeRefusals.add(vevuzezu::metrics::EnvelopeRefusal::noReplyKey);
      logRefusal(log, vevuzezu::metrics::EnvelopeRefusal::noReplyKey, kNoReplyKey);
      ex.response().result(bhttp::status::bad_request);
      co_return;
    }

    // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
    const vevuzezu::server::Admission admission{std::move(inbound->sealing), inbound->signedAt};
    // Routing takes the request; the reply goes to this key, sealed with the server key
    // that opened the request (an earlier one, for a client that does not know the new).
    const std::string replyKey = request.from();
    const auto openedWith = inbound->previousKey;
    auto routed = co_await routeRequest(ex, router, request, admission);
    if (!routed) {
      log.log(failureLevel(routed.error()), routed.error().what());
      answerFailure(ex, routed.error());
      co_return;
    }
    auto delivery = std::make_shared<vevuzezu::server::Delivery>(std::move(routed->delivery));
    // "Input:" for the response too, as for the request: the debug format is fixed, and
    // the lines are told apart by their order, not their label.
    const FromServerMessage* response = routed->response ? &*routed->response : nullptr;
    if (dump) log.debug("Input:" + renderMessageJson(response, srv.plaintextLimit()));
    // A request that carried no section still gets a sealed (empty) message.
    auto sealed =
        srv.ProcessOutbound(replyKey, response ? *response : FromServerMessage(), openedWith);
    if (!sealed) {
      // Not sealed: what the pull leased waits for the next pull. A reply key that cannot
      // be encrypted to is refused as sent; any other failure is the server's own.
      co_await delivery->release();
      if (sealed.error().code() == vevuzezu::ErrorCode::unusableKey) {
        log.warn("reply not sealed: " + sealed.error().what());
      } else {
        log.error(sealed.error().what());
      }
      answerFailure(ex, sealed.error());
      co_return;
    }
    if (delivery->pending()) {
      ex.afterWrite([delivery](bool delivered) { return settleDelivery(delivery, delivered); });
    }
    ex.response().set(bhttp::field::content_type, "application/octet-stream");
    ex.response().body() = std::move(*sealed);
  };
}

std::function<http::BodyScreen()> makeMsgBodyScreen(const vevuzezu::server::Identity& srv) {
  return [&srv]() -> http::BodyScreen {
    return [screen = vevuzezu::server::EnvelopeScreen(srv.keyTextLimit())](
               std::string_view body) mutable {
      if (screen.admit(body)) return true;
      constexpr auto reason = vevuzezu::metrics::EnvelopeRefusal::keyOverBounds;
      vevuzezu::metrics::envelopeRefusals.add(reason);
      logRefusal(vevuzezu::server::logger(), reason, screen.refusal().what());
      return false;
    };
  };
}

}  // namespace kestosrv::handlers
