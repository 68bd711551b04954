#pragma once
// The body of a request as it is read: a std::string, as with Beast's string_body, but
// grown as the octets arrive rather than reserved whole from the announced length.
//
// Beast's own reader reserves the whole announced length before the first octet: a
// client that announces 5 MB and is refused after its first kilobytes had the server map
// and unmap 5 MB, and each unmapping stops every thread of the process for the page
// tables' sake. Here a body gets room for kReserveAhead octets at first and doubles as it
// fills; once it would reach kWholeFrom, the rest of its announced length is reserved at
// once (a client that sent that much pays for the mapping it causes, and a large body is
// copied no more than kWholeFrom over). An announced body never gets more room than its
// length, and one that arrives whole ends in one block of exactly its size, as before.

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestosrv::http {

struct RequestBody : boost::beast::http::string_body {
  // What an announced length reserves before anything of it arrived.
  static constexpr std::size_t kReserveAhead = 64 << 10;
  // Past this much room, an announced body gets the whole of its length.
  static constexpr std::size_t kWholeFrom = 1 << 20;

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(boost::beast::http::header<isRequest, Fields>& /*head*/, value_type& body)
        : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) {
        if (*length > body_.max_size()) {
          ec = boost::beast::http::error::buffer_overflow;
          return;
        }
        announced_ = static_cast<std::size_t>(*length);
        body_.reserve(std::min(announced_, kReserveAhead));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t extra = boost::beast::buffer_bytes(buffers);
      const std::size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      const std::size_t needed = size + extra;
      if (needed > body_.capacity()) {
        std::size_t room = std::max(needed, body_.capacity() * 2);
        if (announced_ >= needed && (room >= kWholeFrom || room > announced_)) room = announced_;
        // A fresh block of exactly `room` (reserve on the old string would round it up to
        // twice its old capacity, past the announced length).
        value_type grown;
        grown.reserve(room);
        grown.append(body_);
        body_.swap(grown);
      }
      body_.resize(needed);
      char* dest = body_.data() + size;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        std::char_traits<char>::copy(dest, static_cast<const char*>(b.data()), b.size());
        dest += b.size();
      }
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t announced_ = 0;  // 0: not announced (chunked) or announced empty
  };
};

}  // namespace kestosrv::http
