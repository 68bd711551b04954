#pragma once
// The process's limit on open files. Every connection, waiting long poll and store
// connection holds a descriptor, and the default soft limit (often 1,024) is far below
// what the hard limit allows, so the server raises its soft limit to the hard one at start.

#include <cstdint>
#include <optional>

namespace kestosrv::startup {

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit in force
// afterwards (unchanged when raising it was refused), nullopt when it cannot be read or
// is unlimited.
std::optional<std::uint64_t> raiseFileLimit();

}  // namespace kestosrv::startup
