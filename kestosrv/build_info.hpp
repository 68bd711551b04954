#pragma once
// What this program was built from: the project's version and the git commit checked out
// when it was built. Defined in a file the build writes (cmake/BuildInfo.cmake), linked
// into the program only, so that a new commit relinks the server and nothing else.

#include <string_view>

namespace kestosrv {

struct BuildInfo {
  std::string_view version;  // "0.1.0"
  std::string_view commit;   // 12 hex digits, "-dirty" when built with changes; or "unknown"
};

BuildInfo buildInfo();

}  // namespace kestosrv
