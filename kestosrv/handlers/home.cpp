#include "kestosrv/handlers/home.hpp"

#include <boost/beast/http/field.hpp>
#include <cstdio>
#include <cstdlib>

#include "kestosrv/handlers/home_page.hpp"
#include "vevuzezu/coroutine_frames.hpp"
#include "vevuzezu/log/json_text.hpp"

namespace kestosrv::handlers {

namespace {

// The page split at its insertion point once, when the program loads; a page without
// exactly one insertion point stops the program before start-up.
struct HomeTemplate {
  std::string_view before;
  std::string_view after;

  static HomeTemplate parse(std::string_view page) {
    const auto at = page.find(kHomeUrlMarker);
    if (at == std::string_view::npos ||
        page.find(kHomeUrlMarker, at + kHomeUrlMarker.size()) != std::string_view::npos) {
      std::fputs("home page template: expected exactly one insertion point\n", stderr);
      std::abort();
    }
    // Both halves are views into the page text, which must therefore last as long as the program.
    return {page.substr(0, at), page.substr(at + kHomeUrlMarker.size())};
  }
};

// Set during static initialisation, so renderHomePage must not be called from another source's
// static initialiser, which may run first.
const HomeTemplate homeTemplate = HomeTemplate::parse(kHomePageText);

}  // namespace

std::string escapeScriptString(std::string_view text) {
  std::string out;
  vevuzezu::log::appendJsonEscaped(out, text, vevuzezu::log::JsonEscape::script);
  return out;
}

std::string renderHomePage(std::string_view webSocketUrl) {
  std::string page;
  const std::string url = escapeScriptString(webSocketUrl);
  page.reserve(homeTemplate.before.size() + url.size() + homeTemplate.after.size());
  page += homeTemplate.before;
  page += url;
  page += homeTemplate.after;
  return page;
}

http::Handler makeHomeHandler() {
  return [](http::Exchange& ex) -> http::asio::awaitable<void> {
    const auto host = ex.request()[boost::beast::http::field::host];
    auto& res = ex.response();
    res.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
    // The page's WebSocket speaks the page's own scheme: wss on a TLS listener.
    const std::string_view scheme = ex.secure() ? "wss://" : "ws://";
    res.body() = renderHomePage(std::string(scheme) + std::string(host) + "/wsmsg");
    co_return;
  };
}

}  // namespace kestosrv::handlers
