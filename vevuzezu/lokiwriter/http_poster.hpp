#pragma once
// One JSON POST at a time per call, many calls at once: a small pool of libcurl easy
// handles, so that connections to the collector are reused across lines and threads.
// Every exchange is bounded by a connect and an overall time-out.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu {

// True when `rawURL` is a non-empty absolute URL with scheme http or https (any letter
// case) and a non-empty host.
bool isHttpPushUrl(std::string_view rawURL);

class HttpPoster {
 public:
  struct Timeouts {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds total{5000};
  };

  struct HandleDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  using Handle = std::unique_ptr<CURL, HandleDeleter>;

  // A prepared POST; its handle goes back to the pool when it is destroyed. The url and
  // body given to prepare() must outlive it.
  class Request {
   public:
    Request(Request&&) = default;
    Request& operator=(Request&&) = delete;
    ~Request();

    // Sends the request and returns the response status. The response body is refused
    // unread. The error text is libcurl's account of what went wrong.
    Result<long> send();

   private:
    friend class HttpPoster;
    Request(HttpPoster& owner, Handle handle, std::unique_ptr<curl_slist, ListDeleter> headers,
            std::string_view url);

    HttpPoster* owner_;
    Handle handle_;
    std::unique_ptr<curl_slist, ListDeleter> headers_;
    std::string_view url_;
  };

  explicit HttpPoster(Timeouts timeouts);
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  // A POST of `body` to `url` with Content-Type application/json. Fails only when the
  // request cannot be set up (no handle, an option refused).
  Result<Request> prepare(const std::string& url, std::string_view body);

 private:
  Result<Handle> acquire();
  void release(Handle handle);

  Timeouts timeouts_;
  std::string noProxy_;
  std::mutex poolMu_;  // held only to take or return an idle handle
  std::vector<Handle> idle_;
};

}  // namespace vevuzezu
