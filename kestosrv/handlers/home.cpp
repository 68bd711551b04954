#include "kestosrv/handlers/home.hpp"

#include <boost/beast/http/field.hpp>
#include <cstdio>
#include <cstdlib>

#include "kestosrv/handlers/home_page.hpp"
#include "kestosrv/http/coroutine_frames.hpp"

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
    return {page.substr(0, at), page.substr(at + kHomeUrlMarker.size())};
  }
};

const HomeTemplate homeTemplate = HomeTemplate::parse(kHomePageText);

}  // namespace

std::string escapeScriptString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '"':
      case '\'':
      case '`':
      case '&':
      case '+':
      case '<':
      case '>':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          // U+2028 and U+2029 end a string literal in older script engines.
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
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
    res.body() = renderHomePage("ws://" + std::string(host) + "/wsmsg");
    co_return;
  };
}

}  // namespace kestosrv::handlers
