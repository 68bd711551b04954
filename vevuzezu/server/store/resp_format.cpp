/*
 * Passes the arguments to hiredis as parallel arrays of pointers and lengths, so that no
 * terminator is relied on, and copies the result into a std::string.
 */
#include "vevuzezu/server/store/resp_format.hpp"

#include <hiredis/hiredis.h>

#include <climits>
#include <memory>

namespace vevuzezu::server {

Result<std::string> formatCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Error("empty redis command");
  // hiredis takes the argument count as an int, so the cast below must not overflow.
  if (args.size() > static_cast<std::size_t>(INT_MAX)) return Error("redis command too long");
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  argv.reserve(args.size());
  argvlen.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  char* raw = nullptr;
  int len =
      redisFormatCommandArgv(&raw, static_cast<int>(args.size()), argv.data(), argvlen.data());
  // Owning the buffer before the check frees it on each path out, even if the copy below throws.
  std::unique_ptr<char, decltype(&redisFreeCommand)> cmd(raw, &redisFreeCommand);
  if (len < 0 || !cmd) return Error("formatting a redis command failed: out of memory");
  return std::string(cmd.get(), static_cast<std::size_t>(len));
}

}  // namespace vevuzezu::server
