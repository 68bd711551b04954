#include "vevuzezu/server/store/reply.hpp"

#include <charconv>
#include <utility>

namespace vevuzezu::server {

Reply::Reply(Kind kind, std::int64_t integer, std::string str, std::vector<Reply> elements)
    : kind_(kind),
      error_(kind == Kind::error ? replyErrorOf(str) : ReplyError::none),
      integer_(integer),
      str_(std::move(str)),
      elements_(std::move(elements)) {}

Reply Reply::integer(std::int64_t value) { return Reply(Kind::integer, value, {}, {}); }
Reply Reply::status(std::string text) { return Reply(Kind::status, 0, std::move(text), {}); }
Reply Reply::bulk(std::string bytes) { return Reply(Kind::bulk, 0, std::move(bytes), {}); }
Reply Reply::array(std::vector<Reply> elements) {
  return Reply(Kind::array, 0, {}, std::move(elements));
}
Reply Reply::error(std::string text) { return Reply(Kind::error, 0, std::move(text), {}); }

Result<std::int64_t> Reply::asInteger() const {
  if (kind_ == Kind::integer) return integer_;
  if (kind_ == Kind::bulk) {
    std::int64_t v = 0;
    const char* end = str_.data() + str_.size();
    auto [p, ec] = std::from_chars(str_.data(), end, v);
    if (ec == std::errc() && p == end && !str_.empty()) return v;
    return Error("redis value is not an integer");
  }
  return Error("expected an integer reply from redis, got " + std::string(kindName(kind_)));
}

Result<std::string> Reply::asString() const {
  if (kind_ == Kind::bulk || kind_ == Kind::status) return str_;
  return Error("expected a string reply from redis, got " + std::string(kindName(kind_)));
}

ReplyError replyErrorOf(std::string_view text) noexcept {
  const std::string_view word = text.substr(0, text.find(' '));
  static constexpr std::pair<std::string_view, ReplyError> kWords[] = {
      {"MOVED", ReplyError::moved},         {"ASK", ReplyError::ask},
      {"TRYAGAIN", ReplyError::tryAgain},   {"CLUSTERDOWN", ReplyError::clusterDown},
      {"OOM", ReplyError::outOfMemory},     {"NOSCRIPT", ReplyError::noScript},
      {"WRONGTYPE", ReplyError::wrongType},
  };
  for (const auto& [w, kind] : kWords) {
    if (word == w) return kind;
  }
  return ReplyError::other;
}

Error errorOfReply(const Reply& errorReply) {
  if (errorReply.errorKind() == ReplyError::outOfMemory) {
    return Error(ErrorCode::full, errorReply.str());
  }
  return Error(errorReply.str());
}

std::string_view kindName(Reply::Kind kind) noexcept {
  switch (kind) {
    case Reply::Kind::nil:
      return "nil";
    case Reply::Kind::integer:
      return "integer";
    case Reply::Kind::status:
      return "status";
    case Reply::Kind::bulk:
      return "bulk string";
    case Reply::Kind::array:
      return "array";
    case Reply::Kind::error:
      return "error";
  }
  return "unknown";
}

}  // namespace vevuzezu::server
