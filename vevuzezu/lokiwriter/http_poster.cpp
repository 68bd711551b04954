#include "vevuzezu/lokiwriter/http_poster.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace vevuzezu {
namespace {

// Idle handles kept for reuse; more concurrent pushes than this open handles of their own
// and drop them afterwards.
constexpr std::size_t kMaxIdleHandles = 8;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The response body is not wanted: refusing it ends the transfer once the status line and
// headers are in, and the connection is not kept.
size_t refuseBody(char*, size_t size, size_t nmemb, void* refused) {
  if (size * nmemb > 0) *static_cast<bool*>(refused) = true;
  return 0;
}

// Loopback targets never go through a proxy, whatever the proxy variables say; other
// exemptions of NO_PROXY are kept.
std::string noProxyList() {
  const char* env = std::getenv("NO_PROXY");
  if (env == nullptr || *env == '\0') env = std::getenv("no_proxy");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list.push_back(',');
  list.append("localhost,127.0.0.1,::1");
  return list;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host part of "scheme://authority/..." ("" when there is none): what stays of the
// authority without user information and port. An authority without "//" has no host, so
// "http:/x" and "http:host" are refused, as is "http:///x".
std::optional<std::string_view> hostOf(std::string_view rest) {
  if (rest.substr(0, 2) != "//") return std::string_view{};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return host;
}

// Whether libcurl accepts the URL as a whole (characters, host syntax, port range).
bool curlAccepts(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

}  // namespace

bool isHttpPushUrl(std::string_view rawURL) {
  for (char c : rawURL) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  const auto colon = rawURL.find(':');
  if (rawURL.empty() || colon == std::string_view::npos) return false;
  std::string scheme(rawURL.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  const auto host = hostOf(rawURL.substr(colon + 1));
  if (!host || host->empty()) return false;
  globalInit();
  return curlAccepts(std::string(rawURL));
}

HttpPoster::HttpPoster(Timeouts timeouts) : timeouts_(timeouts), noProxy_(noProxyList()) {
  globalInit();
}

Result<HttpPoster::Handle> HttpPoster::acquire() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      Handle h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  Handle h(curl_easy_init());
  if (!h) return Error("cannot allocate a libcurl handle");
  return h;
}

void HttpPoster::release(Handle handle) {
  if (!handle) return;
  // Clears every option (and the pointers into the finished request) but keeps the
  // handle's open connections for the next push.
  curl_easy_reset(handle.get());
  std::lock_guard lock(poolMu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

Result<HttpPoster::Request> HttpPoster::prepare(const std::string& url, std::string_view body) {
  Result<Handle> acquired = acquire();
  if (!acquired) return std::move(acquired).error();
  Handle handle = std::move(acquired).value();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const char* h : {"Content-Type: application/json", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (next == nullptr) {
      release(std::move(handle));
      return Error("cannot allocate request headers");
    }
    (void)headers.release();
    headers.reset(next);
  }

  CURL* h = handle.get();
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
  set(CURLOPT_NOPROXY, noProxy_.c_str());
  set(CURLOPT_WRITEFUNCTION, &refuseBody);
  if (rc != CURLE_OK) {
    release(std::move(handle));
    return Error(curl_easy_strerror(rc));
  }
  return Request(*this, std::move(handle), std::move(headers), url);
}

HttpPoster::Request::Request(HttpPoster& owner, Handle handle,
                             std::unique_ptr<curl_slist, ListDeleter> headers, std::string_view url)
    : owner_(&owner), handle_(std::move(handle)), headers_(std::move(headers)), url_(url) {}

HttpPoster::Request::~Request() {
  if (handle_) owner_->release(std::move(handle_));
}

Result<long> HttpPoster::Request::send() {
  std::array<char, CURL_ERROR_SIZE> detail{};
  bool bodyRefused = false;
  CURL* h = handle_.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodyRefused);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The buffers above end with this call; the handle must not point at them afterwards.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && bodyRefused && status > 0)) return status;
  const std::string why = detail[0] != '\0' ? detail.data() : curl_easy_strerror(rc);
  return Error("Post \"" + std::string(url_) + "\": " + why);
}

}  // namespace vevuzezu
