#include "vevuzezu/server/store/resp_format.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vevuzezu::server {

// Written here rather than with hiredis's formatter: that one prints every length with
// sprintf into a buffer of its own, which the caller then copies, and it took a few
// microseconds of each request that stores and pulls. The bytes are the same: an array
// header, then each argument as a bulk string.

namespace {

std::size_t digits(std::size_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Writes "<kind><n>\r\n" at `at`, which has room for it; returns where it ends.
char* putHeader(char* at, char kind, std::size_t n, std::size_t nDigits) {
  *at = kind;
  char* end = at + 1 + nDigits;
  for (char* p = end; p != at + 1; n /= 10) *--p = static_cast<char>('0' + n % 10);
  end[0] = '\r';
  end[1] = '\n';
  return end + 2;
}

}  // namespace

Status appendCommand(std::string& out, const std::vector<std::string>& args) {
  if (args.empty()) return Error("empty redis command");
  const std::size_t countDigits = digits(args.size());
  std::size_t size = 3 + countDigits;
  for (const auto& a : args) size += 5 + digits(a.size()) + a.size();
  const std::size_t start = out.size();
  out.resize(start + size);
  char* at = putHeader(out.data() + start, '*', args.size(), countDigits);
  for (const auto& a : args) {
    at = putHeader(at, '$', a.size(), digits(a.size()));
    at = std::copy(a.begin(), a.end(), at);
    at[0] = '\r';
    at[1] = '\n';
    at += 2;
  }
  return Status{};
}

Result<std::string> formatCommand(const std::vector<std::string>& args) {
  std::string out;
  if (auto st = appendCommand(out, args); !st) return std::move(st).error();
  return out;
}

}  // namespace vevuzezu::server
