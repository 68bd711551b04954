#pragma once
// The process's own figures as the kernel reports them in /proc/self: CPU time, resident
// memory and open descriptors. Reading them costs a few system calls and a directory
// listing, so they are read per scrape, never kept up to date.

#include <cstdint>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace kestosrv::admin {

struct ProcessFigures {
  double cpuSeconds = 0;            // user and system time
  std::uint64_t residentBytes = 0;  // resident set size
  std::uint64_t openFds = 0;        // entries of /proc/self/fd (the listing's own included)
  std::uint64_t maxFds = 0;         // the soft RLIMIT_NOFILE; 0 when unlimited
  double startAfterBoot = 0;        // seconds from the machine's boot to the process's start
  double startTime = 0;             // the process's start, Unix seconds
};

// The figures of this process. Errors name the file that could not be read or parsed.
vevuzezu::Result<ProcessFigures> readProcessFigures();

// CPU time, resident memory and the start after boot from the text of /proc/<pid>/stat:
// the fields after the command name's closing parenthesis (the name may hold spaces and
// parentheses itself), utime, stime and starttime in clock ticks, rss in pages.
vevuzezu::Result<ProcessFigures> parseProcStat(std::string_view stat, long ticksPerSecond,
                                               long pageSize);

// The machine's boot, Unix seconds: the "btime" line of /proc/stat's text.
vevuzezu::Result<std::int64_t> parseBootTime(std::string_view procStat);

}  // namespace kestosrv::admin
