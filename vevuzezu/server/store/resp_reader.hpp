#pragma once
// The RESP parser: hiredis's reader, used only as a codec. Bytes read from the socket go
// in with feed(), whole replies come out of next(). This is the one place where hiredis
// reply types become Reply values.
//
// Replies from the store meet two limits here, so that a broken or hostile peer cannot
// make us allocate without bound: the bytes of one reply (counting what is buffered while
// it is incomplete, and a small fixed cost per element) and the element count of any one
// array. Exceeding either is a protocol error: the connection must be dropped, since the
// stream can no longer be followed.

#include <cstddef>
#include <memory>
#include <optional>

#include "vevuzezu/result.hpp"
#include "vevuzezu/server/store/reply.hpp"

struct redisReader;

namespace vevuzezu::server {

struct ReplyLimits {
  std::size_t maxReplyBytes = std::size_t{256} << 20;   // 256 MiB
  std::size_t maxArrayElements = std::size_t{1} << 22;  // about 4 million
};

class RespReader {
 public:
  explicit RespReader(ReplyLimits limits = {});
  ~RespReader();
  RespReader(const RespReader&) = delete;
  RespReader& operator=(const RespReader&) = delete;

  // Appends bytes from the peer. After an error the reader is unusable.
  Status feed(const char* data, std::size_t size);
  // The next complete reply, std::nullopt when more bytes are needed, or the protocol
  // error (malformed input, a limit exceeded).
  Result<std::optional<Reply>> next();

  // Accounting for the reply under construction; used by the hiredis callbacks.
  bool charge(std::size_t bytes);
  bool allowElements(long long count) const;

 private:
  struct Free {
    void operator()(redisReader* r) const;
  };
  std::unique_ptr<redisReader, Free> reader_;
  ReplyLimits limits_;
  std::size_t used_ = 0;
  bool overLimit_ = false;
  bool failed_ = false;
};

}  // namespace vevuzezu::server
