#pragma once
// The error a request ends with when its client went away during a long poll.

#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

inline constexpr std::string_view kRequestCancelled = "request cancelled: the client went away";

inline Error requestCancelledError() {
  return Error(ErrorCode::cancelled, std::string(kRequestCancelled));
}
inline bool isRequestCancelled(const Error& e) { return e.code() == ErrorCode::cancelled; }

}  // namespace vevuzezu::server
