#pragma once
// Builds the argument list of one store command. Used instead of a braced list inside
// co_await expressions, which GCC 12 miscompiles ("array used as initializer") when the
// list holds string literals.

#include <string>
#include <utility>
#include <vector>

namespace vevuzezu::server {

template <typename... Args>
std::vector<std::string> commandArgs(Args&&... args) {
  std::vector<std::string> v;
  v.reserve(sizeof...(Args));
  (v.emplace_back(std::forward<Args>(args)), ...);
  return v;
}

}  // namespace vevuzezu::server
