#pragma once
// One reply of the Redis store, as a plain value. The nil reply (a missing key, an empty
// SPOP) is a reply like any other and never an error; an error reply carries the store's
// own text ("WRONGTYPE Operation against a key holding the wrong kind of value") and its
// kind, read once from the text's first word when the reply is made, so that no caller
// tells error replies apart by their text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

// The kind of an error reply, as Redis names it by the first word of its text.
enum class ReplyError {
  none,         // not an error reply
  moved,        // "MOVED slot host:port": the slot is served by that node now
  ask,          // "ASK slot host:port": this command only goes there, after ASKING
  tryAgain,     // "TRYAGAIN": a multi-key command while its slot migrates; did not run
  clusterDown,  // "CLUSTERDOWN": the cluster cannot serve the slot now; did not run
  outOfMemory,  // "OOM": a write refused at maxmemory (noeviction); did not run
  noScript,     // "NOSCRIPT": EVALSHA of a script the store does not hold
  wrongType,    // "WRONGTYPE": the key holds another kind of value
  other,        // any other error reply ("ERR ...", "NOAUTH ...", a script's own)
};

// The kind named by `text`, the text of an error reply.
ReplyError replyErrorOf(std::string_view text) noexcept;

class Reply {
 public:
  enum class Kind { nil, integer, status, bulk, array, error };

  Reply() = default;  // the nil reply
  static Reply nil() { return Reply(); }
  static Reply integer(std::int64_t value);
  static Reply status(std::string text);
  static Reply bulk(std::string bytes);
  static Reply array(std::vector<Reply> elements);
  static Reply error(std::string text);

  Kind kind() const noexcept { return kind_; }
  bool isNil() const noexcept { return kind_ == Kind::nil; }
  bool isInteger() const noexcept { return kind_ == Kind::integer; }
  bool isStatus() const noexcept { return kind_ == Kind::status; }
  bool isBulk() const noexcept { return kind_ == Kind::bulk; }
  bool isArray() const noexcept { return kind_ == Kind::array; }
  bool isError() const noexcept { return kind_ == Kind::error; }
  // The kind of an error reply; ReplyError::none for every other kind.
  ReplyError errorKind() const noexcept { return error_; }

  // The value of an integer reply (0 for other kinds).
  std::int64_t integer() const noexcept { return integer_; }
  // The bytes of a bulk reply, the text of a status or error reply; empty for other kinds.
  const std::string& str() const noexcept { return str_; }
  // The elements of an array reply; empty for other kinds.
  const std::vector<Reply>& elements() const noexcept { return elements_; }
  std::vector<Reply>& elements() noexcept { return elements_; }

  // Checked readers for callers that expect one kind: the error names what came instead.
  // A bulk reply holding decimal digits also reads as an integer (GET of a counter).
  Result<std::int64_t> asInteger() const;
  // Bulk bytes or status text.
  Result<std::string> asString() const;

  friend bool operator==(const Reply&, const Reply&) = default;

 private:
  Reply(Kind kind, std::int64_t integer, std::string str, std::vector<Reply> elements);

  Kind kind_ = Kind::nil;
  ReplyError error_ = ReplyError::none;
  std::int64_t integer_ = 0;
  std::string str_;
  std::vector<Reply> elements_;
};

std::string_view kindName(Reply::Kind kind) noexcept;

// What a command fails with when the store answered it with `errorReply`: the store's own
// text, and ErrorCode::full when the store refused it for memory (nothing was written, and
// sending it again at once will not help).
Error errorOfReply(const Reply& errorReply);

}  // namespace vevuzezu::server
