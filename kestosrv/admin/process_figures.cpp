#include "kestosrv/admin/process_figures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kestosrv::admin {

namespace {

constexpr const char* kStatFile = "/proc/self/stat";
constexpr const char* kSystemStatFile = "/proc/stat";
constexpr const char* kFdDir = "/proc/self/fd";

// Fields of the stat line counted from the state field (field 3 of proc(5)) on.
constexpr std::size_t kUtime = 14 - 3;
constexpr std::size_t kStime = 15 - 3;
constexpr std::size_t kStartTime = 22 - 3;
constexpr std::size_t kRss = 24 - 3;

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so without the test of `end` "12x"
  // would pass as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

vevuzezu::Result<std::string> readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return vevuzezu::Error(std::string("reading ") + path + ": cannot open");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

vevuzezu::Result<ProcessFigures> parseProcStat(std::string_view stat, long ticksPerSecond,
                                               long pageSize) {
  const auto bad = [](std::string_view why) {
    return vevuzezu::Error("parsing process stat: " + std::string(why));
  };
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return bad("no command name");
  std::vector<std::string_view> fields;
  for (std::size_t i = close + 1; i < stat.size();) {
    const auto start = stat.find_first_not_of(" \n", i);
    if (start == std::string_view::npos) break;
    const auto end = std::min(stat.find_first_of(" \n", start), stat.size());
    fields.push_back(stat.substr(start, end - start));
    i = end;
  }
  if (fields.size() <= kRss) return bad("too few fields");
  const auto utime = number(fields[kUtime]);
  const auto stime = number(fields[kStime]);
  const auto rss = number(fields[kRss]);
  const auto start = number(fields[kStartTime]);
  if (!utime || !stime || !rss || !start || *utime < 0 || *stime < 0 || *start < 0) {
    return bad("a field is not a number");
  }
  if (ticksPerSecond <= 0 || pageSize <= 0) return bad("no clock tick or page size");
  ProcessFigures f;
  f.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticksPerSecond);
  f.startAfterBoot = static_cast<double>(*start) / static_cast<double>(ticksPerSecond);
  // A kernel thread reports 0; a negative rss does not occur, but never wraps around.
  f.residentBytes =
      *rss > 0 ? static_cast<std::uint64_t>(*rss) * static_cast<std::uint64_t>(pageSize) : 0;
  return f;
}

vevuzezu::Result<std::int64_t> parseBootTime(std::string_view procStat) {
  constexpr std::string_view kKey = "btime ";
  for (std::size_t at = 0; at < procStat.size();) {
    auto end = procStat.find('\n', at);
    if (end == std::string_view::npos) end = procStat.size();
    const auto line = procStat.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    const auto value = number(line.substr(kKey.size()));
    if (!value || *value <= 0) return vevuzezu::Error("parsing system stat: btime is not a number");
    return *value;
  }
  return vevuzezu::Error("parsing system stat: no btime line");
}

vevuzezu::Result<ProcessFigures> readProcessFigures() {
  const auto stat = readWhole(kStatFile);
  if (!stat) return stat.error();
  auto f = parseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (!f) return std::move(f).error();
  const auto system = readWhole(kSystemStatFile);
  if (!system) return system.error();
  const auto boot = parseBootTime(*system);
  if (!boot) return boot.error();
  f->startTime = static_cast<double>(*boot) + f->startAfterBoot;

  std::error_code ec;
  std::uint64_t fds = 0;
  for (std::filesystem::directory_iterator it(kFdDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  if (ec) return vevuzezu::Error(std::string("listing ") + kFdDir + ": " + ec.message());
  f->openFds = fds;

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f->maxFds = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return f;
}

}  // namespace kestosrv::admin
